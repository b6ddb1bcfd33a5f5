/*
 * Resolves a model id afresh on each call and reads one entry or count from the model's tables. A
 * bad id or index ends in 0, null or no copy, so callers need no check of their own.
 */
#include "introspect/model_queries.h"

namespace corvel {

size_t name_length(uint32_t model_id, std::vector<std::string> LoadedOsdi::*names, size_t idx) {
    const ModelLookup found = lookup_model(model_id);
    if (found.model == nullptr || idx >= ((*found.model).*names).size()) return 0;
    return ((*found.model).*names)[idx].size();
}

// Writes exactly the bytes name_length counts and no terminating zero: the name "gate" fills 4
// bytes of `out`, which must have room for them.
void copy_name(uint32_t model_id, std::vector<std::string> LoadedOsdi::*names, size_t idx, uint8_t* out) {
    const ModelLookup found = lookup_model(model_id);
    if (found.model == nullptr || out == nullptr || idx >= ((*found.model).*names).size()) return;
    const std::string& name = ((*found.model).*names)[idx];
    if (!name.empty()) std::memcpy(out, name.data(), name.size());
}

// The result points into the model's own table, so it must not be kept longer than the model.
const RecordTexts* param_texts(const LoadedOsdi& model, size_t idx) {
    return idx < model.param_texts.size() ? &model.param_texts[idx] : nullptr;
}

const OpvarInfo* opvar(const LoadedOsdi& model, size_t idx) {
    return idx < model.opvars.size() ? &model.opvars[idx] : nullptr;
}

size_t model_num_nodes(uint32_t model_id) {
    const ModelLookup found = lookup_model(model_id);
    return found.model != nullptr ? found.model->num_nodes : 0;
}

size_t param_num_aliases(uint32_t model_id, size_t idx) {
    const ModelLookup found = lookup_model(model_id);
    if (found.model == nullptr) return 0;
    const RecordTexts* texts = param_texts(*found.model, idx);
    return texts != nullptr ? texts->aliases.size() : 0;
}

}  // namespace corvel

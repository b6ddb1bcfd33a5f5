// Structural queries answered from the tables built at load. Each array comes
// as a `_len` query and an `_ffi` copy into a buffer sized from it.
#include <cstring>
#include <string>
#include <vector>

#include "corvel.h"
#include "registry/registry.h"

namespace corvel {
namespace {

template <class Field>
size_t field_length(uint32_t model_id, Field field) {
    const ModelLookup found = lookup_model(model_id);
    return found.model != nullptr ? ((*found.model).*field).size() : 0;
}

template <class Field, class Out>
void copy_field(uint32_t model_id, Field field, Out* out) {
    const ModelLookup found = lookup_model(model_id);
    if (found.model == nullptr || out == nullptr) return;
    const auto& values = (*found.model).*field;
    if (!values.empty()) std::memcpy(out, values.data(), values.size() * sizeof(values[0]));
}

// Entry `idx` of a list of names: its byte length, or 0 past the end.
size_t name_length(uint32_t model_id, std::vector<std::string> LoadedOsdi::*names, size_t idx) {
    const ModelLookup found = lookup_model(model_id);
    if (found.model == nullptr || idx >= ((*found.model).*names).size()) return 0;
    return ((*found.model).*names)[idx].size();
}

void copy_name(uint32_t model_id, std::vector<std::string> LoadedOsdi::*names, size_t idx, uint8_t* out) {
    const ModelLookup found = lookup_model(model_id);
    if (found.model == nullptr || out == nullptr || idx >= ((*found.model).*names).size()) return;
    const std::string& name = ((*found.model).*names)[idx];
    if (!name.empty()) std::memcpy(out, name.data(), name.size());
}

// One text of a model, picked by `pick` (null when there is none), as the
// _len / _ffi pair of the other names.
template <class Pick>
size_t text_length(uint32_t model_id, Pick pick) {
    const ModelLookup found = lookup_model(model_id);
    if (found.model == nullptr) return 0;
    const std::string* text = pick(*found.model);
    return text != nullptr ? text->size() : 0;
}

template <class Pick>
void copy_text(uint32_t model_id, Pick pick, uint8_t* out) {
    const ModelLookup found = lookup_model(model_id);
    if (found.model == nullptr || out == nullptr) return;
    const std::string* text = pick(*found.model);
    if (text != nullptr && !text->empty()) std::memcpy(out, text->data(), text->size());
}

const RecordTexts* param_texts(const LoadedOsdi& model, size_t idx) {
    return idx < model.param_texts.size() ? &model.param_texts[idx] : nullptr;
}

const OpvarInfo* opvar(const LoadedOsdi& model, size_t idx) {
    return idx < model.opvars.size() ? &model.opvars[idx] : nullptr;
}

// Pickers of the texts of parameter and operating-point variable records.
auto param_units(size_t idx) {
    return [idx](const LoadedOsdi& m) -> const std::string* {
        const RecordTexts* t = param_texts(m, idx);
        return t != nullptr ? &t->units : nullptr;
    };
}
auto param_description(size_t idx) {
    return [idx](const LoadedOsdi& m) -> const std::string* {
        const RecordTexts* t = param_texts(m, idx);
        return t != nullptr ? &t->description : nullptr;
    };
}
auto param_alias(size_t idx, size_t alias) {
    return [idx, alias](const LoadedOsdi& m) -> const std::string* {
        const RecordTexts* t = param_texts(m, idx);
        return t != nullptr && alias < t->aliases.size() ? &t->aliases[alias] : nullptr;
    };
}
auto opvar_name(size_t idx) {
    return [idx](const LoadedOsdi& m) -> const std::string* {
        const OpvarInfo* o = opvar(m, idx);
        return o != nullptr ? &o->name : nullptr;
    };
}
auto opvar_units(size_t idx) {
    return [idx](const LoadedOsdi& m) -> const std::string* {
        const OpvarInfo* o = opvar(m, idx);
        return o != nullptr ? &o->texts.units : nullptr;
    };
}
auto opvar_description(size_t idx) {
    return [idx](const LoadedOsdi& m) -> const std::string* {
        const OpvarInfo* o = opvar(m, idx);
        return o != nullptr ? &o->texts.description : nullptr;
    };
}

}  // namespace
}  // namespace corvel

using corvel::LoadedOsdi;

extern "C" {

CORVEL_API size_t get_resistive_mask_len(uint32_t model_id) noexcept {
    return corvel::field_length(model_id, &LoadedOsdi::resistive_mask);
}
CORVEL_API void get_resistive_mask_ffi(uint32_t model_id, uint8_t* out) noexcept {
    corvel::copy_field(model_id, &LoadedOsdi::resistive_mask, out);
}
CORVEL_API size_t get_resist_jac_pairs_len(uint32_t model_id) noexcept {
    return corvel::field_length(model_id, &LoadedOsdi::resist_jac_pairs);
}
CORVEL_API void get_resist_jac_pairs_ffi(uint32_t model_id, uint32_t* out) noexcept {
    corvel::copy_field(model_id, &LoadedOsdi::resist_jac_pairs, out);
}
CORVEL_API size_t get_react_jac_pairs_len(uint32_t model_id) noexcept {
    return corvel::field_length(model_id, &LoadedOsdi::react_jac_pairs);
}
CORVEL_API void get_react_jac_pairs_ffi(uint32_t model_id, uint32_t* out) noexcept {
    corvel::copy_field(model_id, &LoadedOsdi::react_jac_pairs, out);
}
CORVEL_API size_t get_collapsible_pairs_len(uint32_t model_id) noexcept {
    return corvel::field_length(model_id, &LoadedOsdi::collapsible_pairs);
}
CORVEL_API void get_collapsible_pairs_ffi(uint32_t model_id, uint32_t* out) noexcept {
    corvel::copy_field(model_id, &LoadedOsdi::collapsible_pairs, out);
}
CORVEL_API size_t get_param_flags_len(uint32_t model_id) noexcept {
    return corvel::field_length(model_id, &LoadedOsdi::param_flags);
}
CORVEL_API void get_param_flags_ffi(uint32_t model_id, uint32_t* out) noexcept {
    corvel::copy_field(model_id, &LoadedOsdi::param_flags, out);
}

CORVEL_API size_t get_param_name_len(uint32_t model_id, size_t idx) noexcept {
    return corvel::name_length(model_id, &LoadedOsdi::param_names, idx);
}
CORVEL_API void get_param_name_ffi(uint32_t model_id, size_t idx, uint8_t* out) noexcept {
    corvel::copy_name(model_id, &LoadedOsdi::param_names, idx, out);
}
CORVEL_API size_t get_node_name_len(uint32_t model_id, size_t idx) noexcept {
    return corvel::name_length(model_id, &LoadedOsdi::node_names, idx);
}
CORVEL_API void get_node_name_ffi(uint32_t model_id, size_t idx, uint8_t* out) noexcept {
    corvel::copy_name(model_id, &LoadedOsdi::node_names, idx, out);
}

CORVEL_API size_t get_model_name_len(uint32_t model_id) noexcept {
    return corvel::field_length(model_id, &LoadedOsdi::name);
}
CORVEL_API void get_model_name_ffi(uint32_t model_id, uint8_t* out) noexcept {
    corvel::copy_field(model_id, &LoadedOsdi::name, out);
}

CORVEL_API size_t osdi_model_num_nodes(uint32_t model_id) noexcept {
    const corvel::ModelLookup found = corvel::lookup_model(model_id);
    return found.model != nullptr ? found.model->num_nodes : 0;
}

CORVEL_API size_t get_param_units_len(uint32_t model_id, size_t idx) noexcept {
    return corvel::text_length(model_id, corvel::param_units(idx));
}
CORVEL_API void get_param_units_ffi(uint32_t model_id, size_t idx, uint8_t* out) noexcept {
    corvel::copy_text(model_id, corvel::param_units(idx), out);
}
CORVEL_API size_t get_param_description_len(uint32_t model_id, size_t idx) noexcept {
    return corvel::text_length(model_id, corvel::param_description(idx));
}
CORVEL_API void get_param_description_ffi(uint32_t model_id, size_t idx, uint8_t* out) noexcept {
    corvel::copy_text(model_id, corvel::param_description(idx), out);
}
CORVEL_API size_t get_param_num_aliases(uint32_t model_id, size_t idx) noexcept {
    const corvel::ModelLookup found = corvel::lookup_model(model_id);
    if (found.model == nullptr) return 0;
    const corvel::RecordTexts* texts = corvel::param_texts(*found.model, idx);
    return texts != nullptr ? texts->aliases.size() : 0;
}
CORVEL_API size_t get_param_alias_len(uint32_t model_id, size_t idx, size_t alias) noexcept {
    return corvel::text_length(model_id, corvel::param_alias(idx, alias));
}
CORVEL_API void get_param_alias_ffi(uint32_t model_id, size_t idx, size_t alias,
                                    uint8_t* out) noexcept {
    corvel::copy_text(model_id, corvel::param_alias(idx, alias), out);
}

CORVEL_API size_t osdi_model_num_opvars(uint32_t model_id) noexcept {
    return corvel::field_length(model_id, &LoadedOsdi::opvars);
}
CORVEL_API size_t get_opvar_name_len(uint32_t model_id, size_t idx) noexcept {
    return corvel::text_length(model_id, corvel::opvar_name(idx));
}
CORVEL_API void get_opvar_name_ffi(uint32_t model_id, size_t idx, uint8_t* out) noexcept {
    corvel::copy_text(model_id, corvel::opvar_name(idx), out);
}
CORVEL_API size_t get_opvar_units_len(uint32_t model_id, size_t idx) noexcept {
    return corvel::text_length(model_id, corvel::opvar_units(idx));
}
CORVEL_API void get_opvar_units_ffi(uint32_t model_id, size_t idx, uint8_t* out) noexcept {
    corvel::copy_text(model_id, corvel::opvar_units(idx), out);
}
CORVEL_API size_t get_opvar_description_len(uint32_t model_id, size_t idx) noexcept {
    return corvel::text_length(model_id, corvel::opvar_description(idx));
}
CORVEL_API void get_opvar_description_ffi(uint32_t model_id, size_t idx, uint8_t* out) noexcept {
    corvel::copy_text(model_id, corvel::opvar_description(idx), out);
}

}  // extern "C"

// Reading a loaded model's tables by id, as the query functions of corvel.h
// answer: each list as its length and a copy into a buffer sized from it. An
// unknown model (or an index past the end) has length 0, and nothing is
// copied for it or into a null buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "osdi/loaded_osdi.h"
#include "registry/registry.h"

namespace corvel {

// The list `field` of the model (a LoadedOsdi member): its element count, and
// a copy of its elements.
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

// Entry `idx` of a list of names: its byte length, and a copy of its bytes.
size_t name_length(uint32_t model_id, std::vector<std::string> LoadedOsdi::*names, size_t idx);
void copy_name(uint32_t model_id, std::vector<std::string> LoadedOsdi::*names, size_t idx,
               uint8_t* out);

// One text of a model, picked by `pick` (null when there is none), as the
// pair of the names above.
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

// The texts of parameter `idx` and of operating-point variable `idx`; null
// past the end.
const RecordTexts* param_texts(const LoadedOsdi& model, size_t idx);
const OpvarInfo* opvar(const LoadedOsdi& model, size_t idx);

// Pickers of the texts of parameter and operating-point variable records.
inline auto param_units(size_t idx) {
    return [idx](const LoadedOsdi& m) -> const std::string* {
        const RecordTexts* t = param_texts(m, idx);
        return t != nullptr ? &t->units : nullptr;
    };
}
inline auto param_description(size_t idx) {
    return [idx](const LoadedOsdi& m) -> const std::string* {
        const RecordTexts* t = param_texts(m, idx);
        return t != nullptr ? &t->description : nullptr;
    };
}
inline auto param_alias(size_t idx, size_t alias) {
    return [idx, alias](const LoadedOsdi& m) -> const std::string* {
        const RecordTexts* t = param_texts(m, idx);
        return t != nullptr && alias < t->aliases.size() ? &t->aliases[alias] : nullptr;
    };
}
inline auto opvar_name(size_t idx) {
    return [idx](const LoadedOsdi& m) -> const std::string* {
        const OpvarInfo* o = opvar(m, idx);
        return o != nullptr ? &o->name : nullptr;
    };
}
inline auto opvar_units(size_t idx) {
    return [idx](const LoadedOsdi& m) -> const std::string* {
        const OpvarInfo* o = opvar(m, idx);
        return o != nullptr ? &o->texts.units : nullptr;
    };
}
inline auto opvar_description(size_t idx) {
    return [idx](const LoadedOsdi& m) -> const std::string* {
        const OpvarInfo* o = opvar(m, idx);
        return o != nullptr ? &o->texts.description : nullptr;
    };
}

inline auto noise_source_name(size_t idx) {
    return [idx](const LoadedOsdi& m) -> const std::string* {
        return idx < m.noise_sources.size() ? &m.noise_sources[idx].name : nullptr;
    };
}

// The model's node count, and the number of aliases of parameter `idx`.
size_t model_num_nodes(uint32_t model_id);
size_t param_num_aliases(uint32_t model_id, size_t idx);

}  // namespace corvel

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
    return found.model != nullptr ? (found.model->*field).size() : 0;
}

template <class Field, class Out>
void copy_field(uint32_t model_id, Field field, Out* out) {
    const ModelLookup found = lookup_model(model_id);
    if (found.model == nullptr || out == nullptr) return;
    const auto& values = found.model->*field;
    if (!values.empty()) std::memcpy(out, values.data(), values.size() * sizeof(values[0]));
}

// Entry `idx` of a list of names: its byte length, or 0 past the end.
size_t name_length(uint32_t model_id, std::vector<std::string> LoadedOsdi::*names, size_t idx) {
    const ModelLookup found = lookup_model(model_id);
    if (found.model == nullptr || idx >= (found.model->*names).size()) return 0;
    return (found.model->*names)[idx].size();
}

void copy_name(uint32_t model_id, std::vector<std::string> LoadedOsdi::*names, size_t idx, uint8_t* out) {
    const ModelLookup found = lookup_model(model_id);
    if (found.model == nullptr || out == nullptr || idx >= (found.model->*names).size()) return;
    const std::string& name = (found.model->*names)[idx];
    if (!name.empty()) std::memcpy(out, name.data(), name.size());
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

}  // extern "C"

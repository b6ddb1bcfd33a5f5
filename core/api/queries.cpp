// The model queries: each answered from the tables built at load (the
// parameter defaults from a device set up for the purpose), an array
// as a `_len` query and an `_ffi` copy into a buffer sized from it; and the
// printed structure report.
#include "common/diagnostics.h"
#include "corvel.h"
#include "eval/param_defaults.h"
#include "introspect/model_queries.h"
#include "introspect/model_report.h"

using corvel::LoadedOsdi;

extern "C" {

// The length and copy functions name the same LoadedOsdi member, so the buffer a caller sizes here
// fits what get_resistive_mask_ffi writes. Change both together, here and in every pair below.
CORVEL_API size_t get_resistive_mask_len(uint32_t model_id) noexcept {
    return corvel::field_length(model_id, &LoadedOsdi::resistive_mask);
}
CORVEL_API void get_resistive_mask_ffi(uint32_t model_id, uint8_t* out) noexcept {
    corvel::copy_field(model_id, &LoadedOsdi::resistive_mask, out);
}
// The order of this table is also the order of the values in a compact evaluation's
// resist_jacobian, so callers use it to place those entries.
CORVEL_API size_t get_resist_jac_pairs_len(uint32_t model_id) noexcept {
    return corvel::field_length(model_id, &LoadedOsdi::resist_jac_pairs);
}
CORVEL_API void get_resist_jac_pairs_ffi(uint32_t model_id, uint32_t* out) noexcept {
    corvel::copy_field(model_id, &LoadedOsdi::resist_jac_pairs, out);
}
// The reactive pairs are a separate table from the resistive ones, so size and index each from its
// own length.
CORVEL_API size_t get_react_jac_pairs_len(uint32_t model_id) noexcept {
    return corvel::field_length(model_id, &LoadedOsdi::react_jac_pairs);
}
CORVEL_API void get_react_jac_pairs_ffi(uint32_t model_id, uint32_t* out) noexcept {
    corvel::copy_field(model_id, &LoadedOsdi::react_jac_pairs, out);
}
// A pair may hold 0xFFFFFFFF for ground, so callers must test for it before using an entry as a
// node index.
CORVEL_API size_t get_collapsible_pairs_len(uint32_t model_id) noexcept {
    return corvel::field_length(model_id, &LoadedOsdi::collapsible_pairs);
}
CORVEL_API void get_collapsible_pairs_ffi(uint32_t model_id, uint32_t* out) noexcept {
    corvel::copy_field(model_id, &LoadedOsdi::collapsible_pairs, out);
}
// This length doubles as the parameter count: get_param_defaults_len returns it too, so the table
// must keep one entry per parameter id.
CORVEL_API size_t get_param_flags_len(uint32_t model_id) noexcept {
    return corvel::field_length(model_id, &LoadedOsdi::param_flags);
}
CORVEL_API void get_param_flags_ffi(uint32_t model_id, uint32_t* out) noexcept {
    corvel::copy_field(model_id, &LoadedOsdi::param_flags, out);
}

// The result is the byte length of the one name at idx, not the number of names; the valid ids run
// from 0 to get_param_flags_len - 1.
CORVEL_API size_t get_param_name_len(uint32_t model_id, size_t idx) noexcept {
    return corvel::name_length(model_id, &LoadedOsdi::param_names, idx);
}
// No NUL is written, so the caller must keep the length it got for the same model and idx.
CORVEL_API void get_param_name_ffi(uint32_t model_id, size_t idx, uint8_t* out) noexcept {
    corvel::copy_name(model_id, &LoadedOsdi::param_names, idx, out);
}
// Here idx is a node index, bounded by osdi_model_num_nodes rather than by the parameter count.
CORVEL_API size_t get_node_name_len(uint32_t model_id, size_t idx) noexcept {
    return corvel::name_length(model_id, &LoadedOsdi::node_names, idx);
}
CORVEL_API void get_node_name_ffi(uint32_t model_id, size_t idx, uint8_t* out) noexcept {
    corvel::copy_name(model_id, &LoadedOsdi::node_names, idx, out);
}

// The model has a single name, so it goes through the array helpers as a list of bytes and takes
// no index.
CORVEL_API size_t get_model_name_len(uint32_t model_id) noexcept {
    return corvel::field_length(model_id, &LoadedOsdi::name);
}
CORVEL_API void get_model_name_ffi(uint32_t model_id, uint8_t* out) noexcept {
    corvel::copy_field(model_id, &LoadedOsdi::name, out);
}

CORVEL_API size_t osdi_model_num_nodes(uint32_t model_id) noexcept {
    return corvel::model_num_nodes(model_id);
}

// param_units gets only idx and no model, so it merely says which text is wanted; text_length
// applies that to the model. The copy below must pass the same selector with the same idx.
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
// This count bounds the alias argument of the two functions below: with 2 aliases, alias may be 0
// or 1.
CORVEL_API size_t get_param_num_aliases(uint32_t model_id, size_t idx) noexcept {
    return corvel::param_num_aliases(model_id, idx);
}
CORVEL_API size_t get_param_alias_len(uint32_t model_id, size_t idx, size_t alias) noexcept {
    return corvel::text_length(model_id, corvel::param_alias(idx, alias));
}
CORVEL_API void get_param_alias_ffi(uint32_t model_id, size_t idx, size_t alias,
                                    uint8_t* out) noexcept {
    corvel::copy_text(model_id, corvel::param_alias(idx, alias), out);
}

// Measures param_flags because there is one default per parameter, which lets a caller size the
// buffer without running the model's setup code. For 3 parameters out needs 3 doubles.
CORVEL_API size_t get_param_defaults_len(uint32_t model_id) noexcept {
    return corvel::field_length(model_id, &LoadedOsdi::param_flags);
}
// Unlike the table queries this one can be refused with a message. The int from report_refusal is
// dropped because the function is void, so a caller detects refusal by clearing the last-error
// text first and reading it afterwards.
CORVEL_API void get_param_defaults_ffi(uint32_t model_id, double* out) noexcept {
    corvel::report_refusal(corvel::copy_parameter_defaults(model_id, out));
}

// Bounds idx in the opvar queries below, which count from 0 and not from the OSDI id: with 10
// parameters, OSDI id 12 is index 2.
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

// Gives the last axis of a noise evaluation's densities: 2 devices, 5 frequencies and 3 sources
// need 30 doubles.
CORVEL_API size_t osdi_model_num_noise_sources(uint32_t model_id) noexcept {
    return corvel::field_length(model_id, &LoadedOsdi::noise_sources);
}
CORVEL_API size_t get_noise_source_name_len(uint32_t model_id, size_t idx) noexcept {
    return corvel::text_length(model_id, corvel::noise_source_name(idx));
}
CORVEL_API void get_noise_source_name_ffi(uint32_t model_id, size_t idx, uint8_t* out) noexcept {
    corvel::copy_text(model_id, corvel::noise_source_name(idx), out);
}
// Takes no idx: the node pairs of all sources come out in one copy, in source order.
CORVEL_API size_t get_noise_source_pairs_len(uint32_t model_id) noexcept {
    return corvel::field_length(model_id, &LoadedOsdi::noise_source_pairs);
}
CORVEL_API void get_noise_source_pairs_ffi(uint32_t model_id, uint32_t* out) noexcept {
    corvel::copy_field(model_id, &LoadedOsdi::noise_source_pairs, out);
}

// A refusal goes to standard error and the last-error text, so it does not mix with the report on
// standard output.
CORVEL_API void dump_model_info(uint32_t model_id) noexcept {
    corvel::report_refusal(corvel::write_model_report(model_id));
}

}  // extern "C"

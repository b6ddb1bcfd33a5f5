// Binding tables of the OSDI descriptor layouts the core knows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvel {

// The version code a caller states when loading a library.
enum class OsdiVersion : uint32_t { V04 = 4, V05 = 5 };

// Everything that differs between descriptor layouts: where each field and
// function slot lives, and the evaluation flag bits.
struct OsdiLayout {
    const char* descriptor_symbol;

    // the model's name (a char*) and its node table
    size_t name;
    size_t nodes;
    size_t node_size;  // a node record starts with its name (a char*)

    // uint32 fields
    size_t num_nodes;
    size_t num_terminals;
    size_t num_jacobian_entries;
    size_t num_collapsible;
    size_t collapsed_offset;
    size_t num_params;
    size_t node_mapping_offset;
    size_t num_states;
    size_t instance_size;
    size_t model_size;
    size_t num_resistive_jacobian_entries;
    size_t num_reactive_jacobian_entries;

    // table pointers
    size_t jacobian_entries;
    size_t collapsible;
    size_t param_opvar;

    // function slots
    size_t access;
    size_t setup_model;
    size_t setup_instance;
    size_t eval;
    size_t load_residual_resist;
    size_t load_residual_react;
    size_t given_flag_model;
    size_t given_flag_instance;
    size_t write_jacobian_array_resist;
    size_t write_jacobian_array_react;

    // table records
    size_t jacobian_entry_size;
    size_t jacobian_entry_flags;
    size_t node_pair_size;
    size_t param_opvar_size;
    size_t param_opvar_flags;

    // simulation-info record handed to eval
    size_t sim_info_prev_solve;
    size_t sim_info_flags;
    size_t sim_info_size;

    // evaluation flag bits
    uint32_t calc_resist_residual;
    uint32_t calc_react_residual;
    uint32_t calc_resist_jacobian;
    uint32_t calc_react_jacobian;
};

extern const OsdiLayout V04;

// The layout for a version code, or null with `error` set to the refusal text.
const OsdiLayout* select_layout(uint32_t version, std::string& error);

}  // namespace corvel

// Binding tables of the OSDI descriptor layouts the core knows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvel {

// The version code a caller states when loading a library. 0 (only through
// load_osdi_library_model) means "read it from the library".
enum class OsdiVersion : uint32_t { FROM_LIBRARY = 0, V03 = 3, V04 = 4, V05 = 5 };

// Where a model's Jacobian values come from.
enum class JacobianSource : uint8_t {
    // write_jacobian_array_resist/react fill one value per flagged entry.
    ARRAY_WRITERS,
    // load_jacobian_resist/react add through a table of pointers the host
    // stores in instance data (OSDI 0.3, and 0.4 descriptors of 256 bytes).
    POINTER_LOADS,
};

// Everything that differs between descriptor layouts: where each field and
// function slot lives, and the evaluation flag bits.
struct OsdiLayout {
    const char* descriptor_symbol;
    uint32_t version;  // the code a model of this layout reports (3 or 4)
    // Stride of the descriptor array; 0 when the library does not say and
    // only its first descriptor can be used.
    size_t descriptor_size;
    JacobianSource jacobian_source;
    bool has_given_flags;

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
    size_t num_opvars;
    size_t jacobian_ptr_resist_offset;
    size_t num_noise_src;

    // table pointers
    size_t jacobian_entries;
    size_t collapsible;
    size_t param_opvar;
    size_t noise_sources;

    // function slots
    size_t access;
    size_t setup_model;
    size_t setup_instance;
    size_t eval;
    size_t load_residual_resist;
    size_t load_residual_react;
    size_t load_limit_rhs_resist;
    size_t load_limit_rhs_react;
    size_t given_flag_model;
    size_t given_flag_instance;
    size_t write_jacobian_array_resist;
    size_t write_jacobian_array_react;
    size_t load_jacobian_resist;
    size_t load_jacobian_react;
    size_t load_noise;

    // table records
    size_t jacobian_entry_size;
    size_t jacobian_entry_react_ptr_off;
    size_t jacobian_entry_flags;
    size_t node_pair_size;
    size_t param_opvar_size;
    size_t param_opvar_flags;
    size_t param_opvar_num_alias;
    size_t param_opvar_description;
    size_t param_opvar_units;
    size_t noise_source_size;   // {char* name, node pair}
    size_t noise_source_nodes;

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

extern const OsdiLayout V03;
extern const OsdiLayout V04;

// Sizes of the descriptor revisions the core tells apart.
inline constexpr size_t DESCRIPTOR_SIZE_V03 = 240;
// 0.4 with the given-flag functions: the least the core reads of a 0.4 one.
inline constexpr size_t DESCRIPTOR_SIZE_V04_MIN = 256;
// 0.4 with the Jacobian entry counts and array writers.
inline constexpr size_t DESCRIPTOR_SIZE_V04_WRITERS = 280;

// The layout for a version code, or null with `error` set to the refusal text.
const OsdiLayout* select_layout(uint32_t version, std::string& error);

// What a library says about itself: the exported version pair, descriptor
// size and descriptor count, where present.
struct LibraryVersion {
    bool has_version = false;
    uint32_t major = 0;
    uint32_t minor = 0;
    bool has_descriptor_size = false;
    uint32_t descriptor_size = 0;
    bool has_num_descriptors = false;
    uint32_t num_descriptors = 0;
};

// The layout to bind a library with, from the version the caller stated (or
// FROM_LIBRARY) and what the library says; false with `error` set to the
// refusal text. `layout` starts as the caller's selection (ignored for
// FROM_LIBRARY).
bool resolve_layout(uint32_t requested, const LibraryVersion& library, OsdiLayout& layout,
                    std::string& error);

}  // namespace corvel

#include "osdi/osdi_layout.h"

#include <cstddef>

#include "osdi/osdi_abi.h"

namespace corvel {

const OsdiLayout V04 = {
    .descriptor_symbol = "OSDI_DESCRIPTORS",
    .name = 0,
    .nodes = 16,
    .node_size = 48,
    .num_nodes = 8,
    .num_terminals = 12,
    .num_jacobian_entries = 24,
    .num_collapsible = 40,
    .collapsed_offset = 56,
    .num_params = 76,
    .node_mapping_offset = 96,
    .num_states = 104,
    .instance_size = 116,
    .model_size = 120,
    .num_resistive_jacobian_entries = 256,
    .num_reactive_jacobian_entries = 260,
    .jacobian_entries = 32,
    .collapsible = 48,
    .param_opvar = 88,
    .access = 128,
    .setup_model = 136,
    .setup_instance = 144,
    .eval = 152,
    .load_residual_resist = 168,
    .load_residual_react = 176,
    .given_flag_model = 240,
    .given_flag_instance = 248,
    .write_jacobian_array_resist = 264,
    .write_jacobian_array_react = 272,
    .jacobian_entry_size = 16,
    .jacobian_entry_flags = 12,
    .node_pair_size = 8,
    .param_opvar_size = 40,
    .param_opvar_flags = 32,
    .sim_info_prev_solve = 40,
    .sim_info_flags = 64,
    .sim_info_size = 72,
    .calc_resist_residual = 0x1,
    .calc_react_residual = 0x2,
    .calc_resist_jacobian = 0x4,
    .calc_react_jacobian = 0x8,
};

// The kernel fills the simulation-info record as a struct; it must agree with
// the layout's offsets.
static_assert(offsetof(OsdiSimInfo, prev_solve) == 40);
static_assert(offsetof(OsdiSimInfo, flags) == 64);
static_assert(sizeof(OsdiSimInfo) == 72);

const OsdiLayout* select_layout(uint32_t version, std::string& error) {
    switch (static_cast<OsdiVersion>(version)) {
        case OsdiVersion::V04:
            return &V04;
        case OsdiVersion::V05:
            error = "OSDI: version V05 not yet implemented";
            return nullptr;
    }
    error = "OSDI: unknown version " + std::to_string(version);
    return nullptr;
}

}  // namespace corvel

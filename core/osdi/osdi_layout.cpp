#include "osdi/osdi_layout.h"

#include <cstddef>

#include "osdi/osdi_abi.h"

namespace corvel {

// OSDI 0.4 as the core read it before libraries said their descriptor size:
// the array writers are taken to be there, and only the first descriptor can
// be used. resolve_layout narrows it when the library gives its size.
const OsdiLayout V04 = {
    .descriptor_symbol = "OSDI_DESCRIPTORS",
    .version = 4,
    .descriptor_size = 0,
    .jacobian_source = JacobianSource::ARRAY_WRITERS,
    .has_given_flags = true,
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
    .num_opvars = 84,
    .jacobian_ptr_resist_offset = 100,
    .num_noise_src = 72,
    .jacobian_entries = 32,
    .collapsible = 48,
    .param_opvar = 88,
    .noise_sources = 64,
    .access = 128,
    .setup_model = 136,
    .setup_instance = 144,
    .eval = 152,
    .load_residual_resist = 168,
    .load_residual_react = 176,
    .load_limit_rhs_resist = 184,
    .load_limit_rhs_react = 192,
    .given_flag_model = 240,
    .given_flag_instance = 248,
    .write_jacobian_array_resist = 264,
    .write_jacobian_array_react = 272,
    .load_jacobian_resist = 216,
    .load_jacobian_react = 224,
    .load_noise = 160,
    .jacobian_entry_size = 16,
    .jacobian_entry_react_ptr_off = 8,
    .jacobian_entry_flags = 12,
    .node_pair_size = 8,
    .param_opvar_size = 40,
    .param_opvar_flags = 32,
    .param_opvar_num_alias = 8,
    .param_opvar_description = 16,
    .param_opvar_units = 24,
    .noise_source_size = 16,
    .noise_source_nodes = 8,
    .sim_info_prev_solve = 40,
    .sim_info_flags = 64,
    .sim_info_size = 72,
    .calc_resist_residual = 0x1,
    .calc_react_residual = 0x2,
    .calc_resist_jacobian = 0x4,
    .calc_react_jacobian = 0x8,
};

// OSDI 0.3: the first 240 bytes of a 0.4 descriptor, field for field; no
// given-flag functions, no entry counts at 256 and no array writers. The
// noise fields lie in the shared first 240 bytes and are read alike (the 0.3
// libraries of the open PDKs declare no noise sources).
const OsdiLayout V03 = [] {
    OsdiLayout layout = V04;
    layout.version = 3;
    layout.descriptor_size = DESCRIPTOR_SIZE_V03;
    layout.jacobian_source = JacobianSource::POINTER_LOADS;
    layout.has_given_flags = false;
    return layout;
}();

// The kernel fills the simulation-info record as a struct; it must agree with
// the layout's offsets.
static_assert(offsetof(OsdiSimInfo, prev_solve) == 40);
static_assert(offsetof(OsdiSimInfo, flags) == 64);
static_assert(sizeof(OsdiSimInfo) == 72);

const OsdiLayout* select_layout(uint32_t version, std::string& error) {
    switch (static_cast<OsdiVersion>(version)) {
        case OsdiVersion::V03:
            return &V03;
        case OsdiVersion::V04:
            return &V04;
        case OsdiVersion::V05:
            error = "OSDI: version V05 not yet implemented";
            return nullptr;
        case OsdiVersion::FROM_LIBRARY:
            break;
    }
    error = "OSDI: unknown version " + std::to_string(version);
    return nullptr;
}

namespace {

std::string version_text(const LibraryVersion& library) {
    return std::to_string(library.major) + "." + std::to_string(library.minor);
}

}  // namespace

bool resolve_layout(uint32_t requested, const LibraryVersion& library, OsdiLayout& layout,
                    std::string& error) {
    if (requested == static_cast<uint32_t>(OsdiVersion::FROM_LIBRARY)) {
        // A library that does not say is read as 0.4, the version the
        // module functions default to.
        layout = V04;
        if (library.has_version) {
            if (library.major == 0 && library.minor == 3) {
                layout = V03;
            } else if (!(library.major == 0 && library.minor == 4)) {
                error = "OSDI: library is version " + version_text(library) +
                        ", which cannot be loaded (versions 0.3 and 0.4 can)";
                return false;
            }
        }
    } else if (library.has_version && (library.major != 0 || library.minor != requested)) {
        error = "OSDI: library is version " + version_text(library) + ", but version " +
                std::to_string(requested) + " was requested";
        return false;
    }

    if (!library.has_descriptor_size) return true;
    const size_t size = library.descriptor_size;
    const size_t least = layout.version == 3 ? DESCRIPTOR_SIZE_V03 : DESCRIPTOR_SIZE_V04_MIN;
    if (size < least) {
        error = "OSDI: descriptor size " + std::to_string(size) + " is smaller than the " +
                std::to_string(least) + " bytes an OSDI 0." + std::to_string(layout.version) +
                " descriptor has at least";
        return false;
    }
    layout.descriptor_size = size;
    // 0.4 descriptors of 256 bytes end after the given-flag functions.
    if (layout.version == 4 && size < DESCRIPTOR_SIZE_V04_WRITERS) {
        layout.jacobian_source = JacobianSource::POINTER_LOADS;
    }
    return true;
}

}  // namespace corvel

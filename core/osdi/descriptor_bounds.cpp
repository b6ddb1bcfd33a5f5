/*
 * Compares the counts and sizes stated in a descriptor with fixed limits and words the refusal for
 * the first one that is too large. Only number fields of the descriptor are read and no table
 * pointer is followed, so the check can come before any table is used.
 */
#include "osdi/descriptor_bounds.h"

#include "osdi/read_at.h"

namespace corvel {
namespace {

std::string beyond(const char* what, uint64_t value, uint64_t bound) {
    return std::string("OSDI: the descriptor's ") + what + " (" + std::to_string(value) +
           ") is beyond the sane bound of " + std::to_string(bound);
}

}  // namespace

std::string descriptor_bounds_problem(const void* descriptor, const OsdiLayout& layout) {
    const auto field = [&](size_t offset) { return read_at<uint32_t>(descriptor, offset); };
    struct Bound {
        const char* what;
        // Held in 64 bits because one row is a sum of two 32-bit counts: 4294967295 + 2 would wrap
        // to 1 in 32 bits and pass.
        uint64_t value;
        uint64_t bound;
    };
    // The order of the rows decides which problem is reported when several values are too large.
    const Bound bounds[] = {
        {"node count", field(layout.num_nodes), MAX_DESCRIPTOR_NODES},
        {"terminal count", field(layout.num_terminals), MAX_DESCRIPTOR_NODES},
        {"parameter and operating-point variable count",
         uint64_t{field(layout.num_params)} + field(layout.num_opvars), MAX_DESCRIPTOR_PARAMS},
        {"Jacobian entry count", field(layout.num_jacobian_entries), MAX_DESCRIPTOR_JACOBIAN},
        {"collapsible pair count", field(layout.num_collapsible), MAX_DESCRIPTOR_JACOBIAN},
        {"noise source count", field(layout.num_noise_src), MAX_DESCRIPTOR_PARAMS},
        {"state count", field(layout.num_states), MAX_DESCRIPTOR_STATES},
        {"instance size", field(layout.instance_size), MAX_DESCRIPTOR_DATA_SIZE},
        {"model size", field(layout.model_size), MAX_DESCRIPTOR_DATA_SIZE},
    };
    for (const Bound& b : bounds) {
        // A value equal to its bound is accepted: 65536 nodes pass and 65537 are refused.
        if (b.value > b.bound) return beyond(b.what, b.value, b.bound);
    }
    // The stated resistive and reactive counts exist only with the array writers.
    if (layout.jacobian_source == JacobianSource::ARRAY_WRITERS) {
        const uint64_t resist = field(layout.num_resistive_jacobian_entries);
        const uint64_t react = field(layout.num_reactive_jacobian_entries);
        if (resist > MAX_DESCRIPTOR_JACOBIAN) {
            return beyond("resistive Jacobian entry count", resist, MAX_DESCRIPTOR_JACOBIAN);
        }
        if (react > MAX_DESCRIPTOR_JACOBIAN) {
            return beyond("reactive Jacobian entry count", react, MAX_DESCRIPTOR_JACOBIAN);
        }
    }
    return "";
}

}  // namespace corvel

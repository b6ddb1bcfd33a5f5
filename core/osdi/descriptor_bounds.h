// Sanity bounds on a descriptor's counts and sizes, checked before anything
// is allocated from them: a damaged or hostile descriptor must be refused,
// not turned into a huge allocation.
#pragma once

#include <cstdint>
#include <string>

#include "osdi/osdi_layout.h"

namespace corvel {

// Far beyond any compact model (a large transistor model has tens of nodes,
// about a thousand parameters and a few hundred Jacobian entries), yet small
// enough that the tables sized from them stay modest.
inline constexpr uint32_t MAX_DESCRIPTOR_NODES = 65536;            // nodes and terminals
inline constexpr uint32_t MAX_DESCRIPTOR_PARAMS = 1u << 20;        // parameters + opvars
inline constexpr uint32_t MAX_DESCRIPTOR_JACOBIAN = 1u << 24;      // Jacobian entries, collapsible pairs
inline constexpr uint32_t MAX_DESCRIPTOR_STATES = 1u << 20;
inline constexpr uint32_t MAX_DESCRIPTOR_DATA_SIZE = 1u << 30;     // instance and model data, bytes

// The refusal text for the first count or size of the descriptor beyond its
// bound, or "" when all are within them.
std::string descriptor_bounds_problem(const void* descriptor, const OsdiLayout& layout);

}  // namespace corvel

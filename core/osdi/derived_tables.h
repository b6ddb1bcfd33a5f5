// Tables derived from a bound descriptor once, at load.
#pragma once

#include "osdi/loaded_osdi.h"

namespace corvel {

// Fills the derived tables and the per-model evaluation flags of `model` from
// the descriptor at `descriptor`, whose values binding has already copied.
void build_derived_tables(const void* descriptor, LoadedOsdi& model);

}  // namespace corvel

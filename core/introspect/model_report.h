// The human-readable structure report of a loaded model.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "osdi/loaded_osdi.h"

namespace corvel {

// The node map with every collapsible pair between two real nodes collapsed
// (pairs with ground are left out: no device decides them here).
std::vector<int32_t> report_node_map(const LoadedOsdi& model);

// The whole report text, one newline-terminated line after another.
std::string format_model_report(uint32_t model_id, const LoadedOsdi& model);

}  // namespace corvel

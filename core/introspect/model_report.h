// The human-readable structure report of a loaded model.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"
#include "osdi/loaded_osdi.h"

namespace corvel {

// The node map with every collapsible pair between two real nodes collapsed
// (pairs with ground are left out: no device decides them here).
std::vector<int32_t> report_node_map(const LoadedOsdi& model);

// The whole report text, one newline-terminated line after another.
std::string format_model_report(uint32_t model_id, const LoadedOsdi& model);

// Writes the report of model `model_id` to standard output; refuses an
// unknown id.
Status write_model_report(uint32_t model_id);

}  // namespace corvel

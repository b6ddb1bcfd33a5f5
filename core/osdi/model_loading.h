// Loading a model library: the work behind every load function of corvel.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "osdi/loaded_osdi.h"

namespace corvel {

// Checks the arguments (see the load functions in corvel.h), opens and binds
// the library and derives the model's tables. Returns the record, ready to
// register, or null once the refusal is the thread's last error (printed as
// one diagnostic line). `version_from_library` reads the version from the
// library (0.4 when it exports none) instead of taking `version`;
// `model_name` (null for the first) picks a descriptor by name.
std::unique_ptr<LoadedOsdi> load_model(const char* path, uint32_t version, double temperature,
                                       uint32_t analysis, const char* const* names,
                                       const double* values, size_t count,
                                       const char* model_name = nullptr,
                                       bool version_from_library = false);

}  // namespace corvel

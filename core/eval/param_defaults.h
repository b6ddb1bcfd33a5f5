// The value each parameter of a model takes when a device is set up without
// it: what the model's own setup makes of its declared default.
#pragma once

#include <cstdint>
#include <vector>

#include "common/status.h"
#include "osdi/loaded_osdi.h"

namespace corvel {

// One value per parameter id, read back through the access function after one
// model and one instance were set up from no given values at the load
// temperature: a real parameter's value, an integer's as a double, NaN for a
// string parameter or one the access function does not give.
Status parameter_defaults(const LoadedOsdi& model, std::vector<double>& values);

// The same for a loaded model by id, copied into `out` (num_params doubles);
// refused for an unknown model, nothing written into a null buffer.
Status copy_parameter_defaults(uint32_t model_id, double* out);

}  // namespace corvel

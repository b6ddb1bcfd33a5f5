// Reading a model's operating-point variables after a device's evaluation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "osdi/loaded_osdi.h"

namespace corvel {

// What an operating-point evaluation asks for: `count` operating-point
// variable indices, and per evaluated row `count` values and (when not null)
// the flags eval returned.
struct OpvarRequest {
    const uint32_t* ids = nullptr;
    size_t count = 0;
    double* values = nullptr;
    uint32_t* status = nullptr;
};

// Empty when every id names one of the model's operating-point variables,
// else the refusal text.
std::string check_opvar_ids(const LoadedOsdi& model, const OpvarRequest& request);

// Writes row `row` of the request: each variable read through access with
// the instance flag (read access) right after the device's eval, NaN when
// the model gives no storage for it, and the eval flags.
void read_opvars(const LoadedOsdi& model, std::byte* model_data, std::byte* instance_data,
                 const OpvarRequest& request, size_t row, uint32_t eval_flags);

}  // namespace corvel

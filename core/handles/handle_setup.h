// Setting a batch of devices up once, as a handle that evaluations reuse.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/status.h"

namespace corvel {

// Sets `num_devices` devices of the model up from their parameter rows
// (num_devices x num_params doubles, NaN = not given), each distinct model
// card once, and registers them as a new handle whose id goes to `handle_id`
// (0 on a refusal). Refuses an unknown model, sizes that do not fit in memory
// and parameter rows that are null while they hold values (invalid), a batch
// whose blocks cannot be allocated and a setup once every handle id has been
// handed out (exhausted). A batch of 0 devices is set up: its handle
// evaluates calls of 0 rows. Each device's instance is set up at its
// temperature: num_temperatures is 0 (the load temperature), 1 (every
// device) or num_devices, each finite and positive (kelvin); devices of one
// model card share its model block whatever their temperatures.
Status setup_batch_handle(uint32_t model_id, size_t num_devices, size_t num_params,
                          const double* params, uint64_t& handle_id,
                          const double* temperatures = nullptr,
                          size_t num_temperatures = 0) noexcept;

}  // namespace corvel

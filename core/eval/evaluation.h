// The one evaluation driver: a batch of rows evaluated over a source of
// devices, whether the devices are set up from parameter rows on each call
// (direct evaluation) or were set up once beforehand (a batch handle).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/parallel_policy.h"
#include "common/status.h"
#include "eval/call_outputs.h"
#include "eval/setup_error.h"
#include "osdi/loaded_osdi.h"

namespace corvel {

// One call's rows: row-major arrays, one row per evaluated device (see
// corvel.h).
struct CallRows {
    size_t num_rows;
    size_t num_nodes;  // the voltage row width: terminals and internal nodes
    size_t num_states;
    const double* voltages;
    CallOutputs out;
    EvalOptions options = {};  // old state, limiting, time, temperatures
};

// Devices set up beforehand, only read by evaluation: the model blocks of
// their cards, used in place, and an instance block per device, copied per
// row.
struct PreparedDevices {
    const std::byte* model_data;  // num_cards blocks, model_stride apart
    size_t model_stride;
    size_t num_cards;
    std::span<const uint32_t> card_of_device;  // empty when every device uses card 0
    const std::byte* instance_data;            // a block of the model's instance size per device
    // What setup reported, in device order: sensitivities leave those
    // parameters' derivatives NaN.
    std::span<const DeviceSetupError> setup_errors;
};

// Where a call's devices come from. Row r evaluates device r mod
// num_devices.
struct DeviceSource {
    size_t num_devices;
    // The parameter rows the devices are (or were) set up from, num_devices
    // x num_params: sensitivities step them.
    const double* params;
    size_t num_params;
    // Kelvin: none (the load temperature), one for every device or one per
    // device.
    const double* temperatures;
    size_t num_temperatures;
    // Null: each call sets its devices up from their parameter rows, every
    // distinct model card once, and flags a device whose setup reported
    // errors (CORVEL_EVAL_SETUP_ERROR); it checks the rows (integer
    // parameters included) and takes temperatures as options. Else the
    // devices set up beforehand, which take no temperatures per call.
    const PreparedDevices* prepared = nullptr;
};

// Evaluates the rows over the devices of `source`, or refuses the call
// without writing any output: a voltage width other than the model's node
// count, a row count that is not a positive multiple of a prepared source's
// device count, the faults check_evaluation finds, parameter rows that
// cannot be set up (integer_parameter_refusal), or memory for the call's own
// tables running out. Refusals name `caller`, the entry point the user
// called; `model_id` names the model in diagnostics. A noise call with
// nothing to evaluate succeeds without writing. `parallel` decides every
// stage of the call.
Status run_evaluation(const char* caller, uint32_t model_id, const LoadedOsdi& model,
                      const DeviceSource& source, const CallRows& call,
                      const ParallelPolicy& parallel) noexcept;

}  // namespace corvel

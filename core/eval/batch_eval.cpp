// Direct batched evaluation: every device is set up from its parameter row
// and evaluated, on this thread or on the pool.
#include <algorithm>
#include <string>

#include "corvel.h"
#include "eval/eval_kernel.h"
#include "eval/parallel.h"
#include "registry/diagnostics.h"
#include "registry/registry.h"

namespace corvel {
namespace {

// Carries one call's arguments to run_direct_batch. The pointers are borrowed from the caller, and
// every array is laid out device by device, so a device's row starts at its index times the row
// width.
struct DirectBatch {
    size_t num_devices;
    size_t num_pins;
    size_t num_params;
    size_t num_states;
    const double* voltages;
    const double* params;
    BatchOutputs outputs;
    double* new_state;
    bool residual_only;
};

// Returns nothing: an unknown model or a wrong pin count is reported through write_diagnostic, and
// the caller's output arrays keep whatever they held before.
void run_direct_batch(const char* caller, uint32_t model_id, const DirectBatch& batch) {
    const ModelLookup found = lookup_model(model_id);  // held through the pool work
    if (found.model == nullptr) {
        write_diagnostic("Unknown OSDI model ID");
        return;
    }
    const LoadedOsdi& model = *found.model;
    const size_t n = batch.num_pins;
    // The pin count is the stride of the voltage rows and goes to zeroed_rows as the width, so it
    // has to match the model's node count before any row is formed.
    if (n != model.num_nodes) {
        write_diagnostic(std::string(caller) + ": num_pins=" + std::to_string(n) +
                         " must equal model.num_nodes=" + std::to_string(model.num_nodes));
        return;
    }
    // Evaluation is never handed new_state, so these zeros are all the caller gets back in it.
    // With no states the pointer is not touched.
    if (batch.num_states > 0) {
        std::fill_n(batch.new_state, batch.num_devices * batch.num_states, 0.0);
    }

    const bool residual_only = batch.residual_only;
    // Works only from its index and values that stay fixed during the batch, so devices can run in
    // any order. With 4 pins and 3 parameters, device 2 reads voltages 8 to 11 and parameters 6 to
    // 8.
    const auto device = [&](size_t d) {
        const DeviceRows rows = zeroed_rows(batch.outputs, d, n, residual_only);
        // A model without parameters gets an empty span, and batch.params is not used, so it may
        // be null then.
        const std::span<const double> params{
            batch.num_params > 0 ? batch.params + d * batch.num_params : nullptr, batch.num_params};
        eval_one_device(model, params, {batch.voltages + d * n, n}, rows, residual_only);
    };
    for_each_index(batch.num_devices, use_parallel(batch.num_devices), device);
}

}  // namespace
}  // namespace corvel

extern "C" {

CORVEL_API void batched_osdi_eval_ffi(uint32_t model_id, size_t num_devices, size_t num_pins,
                                      size_t num_params, size_t num_states,
                                      const double* voltages, const double* params,
                                      const double* /*old_state: never read*/, double* currents,
                                      double* conductances, double* charges,
                                      double* capacitances, double* new_state) noexcept {
    corvel::run_direct_batch("batched_osdi_eval", model_id,
                             {num_devices, num_pins, num_params, num_states, voltages, params,
                              {currents, conductances, charges, capacitances}, new_state, false});
}

CORVEL_API void batched_osdi_residual_eval_ffi(uint32_t model_id, size_t num_devices,
                                               size_t num_pins, size_t num_params,
                                               size_t num_states, const double* voltages,
                                               const double* params,
                                               const double* /*old_state: never read*/,
                                               double* currents, double* charges,
                                               double* new_state) noexcept {
    // The null conductance and capacitance pointers belong with the true flag; change them
    // together.
    corvel::run_direct_batch("batched_osdi_residual_eval", model_id,
                             {num_devices, num_pins, num_params, num_states, voltages, params,
                              {currents, nullptr, charges, nullptr}, new_state, true});
}

}  // extern "C"

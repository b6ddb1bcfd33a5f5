// Evaluating a prepared batch: each row evaluates a scratch copy of its
// device's blocks, so the handle itself is never written.
#include <algorithm>
#include <cstring>
#include <string>

#include "corvel.h"
#include "eval/eval_kernel.h"
#include "eval/parallel.h"
#include "registry/diagnostics.h"
#include "registry/registry.h"

namespace corvel {
namespace {

struct HandleRows {
    size_t num_rows;
    size_t num_pins;
    size_t num_states;
    const double* voltages;
    BatchOutputs outputs;
    double* new_state;
    bool residual_only;
};

void run_handle_eval(uint64_t handle_id, const HandleRows& call) {
    // Lock order: HANDLES, then OSDI_REGISTRY, both shared, both held
    // through the pool work.
    const HandleLookup found_handle = lookup_handle(handle_id);
    if (found_handle.handle == nullptr) {
        write_diagnostic("osdi handle-eval: unknown handle_id=" + std::to_string(handle_id));
        return;
    }
    const OsdiBatchHandle& handle = *found_handle.handle;
    const ModelLookup found_model = lookup_model(handle.model_id);
    if (found_model.model == nullptr) {
        write_diagnostic("osdi handle-eval: model " + std::to_string(handle.model_id) + " gone");
        return;
    }
    const LoadedOsdi& model = *found_model.model;
    const size_t rows = call.num_rows;
    const size_t devices = handle.num_devices;
    if (rows == 0) return;
    const size_t n = call.num_pins;
    if (n != model.num_nodes) {
        write_diagnostic("osdi handle-eval: num_pins=" + std::to_string(n) +
                         " must equal model.num_nodes=" + std::to_string(model.num_nodes));
        return;
    }
    if (devices == 0 || rows % devices != 0) {
        write_diagnostic("osdi handle-eval: num_devices=" + std::to_string(rows) +
                         " must be a positive multiple of handle.num_devices=" +
                         std::to_string(devices));
        return;
    }
    if (call.num_states > 0) std::fill_n(call.new_state, rows * call.num_states, 0.0);

    const auto row = [&](size_t r) {
        const DeviceRows out = zeroed_rows(call.outputs, r, n, call.residual_only);
        const size_t d = r % devices;
        EvalScratch& scratch = thread_scratch();
        scratch.model_buf.resize(model.model_size);
        scratch.instance_buf.resize(model.instance_size);
        if (model.model_size > 0) {
            std::memcpy(scratch.model_buf.data(), handle.model_data.get() + d * model.model_size,
                        model.model_size);
        }
        if (model.instance_size > 0) {
            std::memcpy(scratch.instance_buf.data(),
                        handle.instance_data.get() + d * model.instance_size, model.instance_size);
        }
        eval_device_from_setup(model, scratch.model_buf.data(), scratch.instance_buf.data(),
                               scratch.instance_buf.size(), {call.voltages + r * n, n}, out,
                               call.residual_only, scratch.buffers);
    };
    for_each_index(rows, use_parallel(rows), row);
}

}  // namespace
}  // namespace corvel

extern "C" {

CORVEL_API void batched_osdi_eval_handle_ffi(uint64_t handle_id, size_t num_devices,
                                             size_t num_pins, size_t num_states,
                                             const double* voltages,
                                             const double* /*old_state: never read*/,
                                             double* currents, double* conductances,
                                             double* charges, double* capacitances,
                                             double* new_state) noexcept {
    corvel::run_handle_eval(handle_id, {num_devices, num_pins, num_states, voltages,
                                        {currents, conductances, charges, capacitances}, new_state,
                                        false});
}

CORVEL_API void batched_osdi_residual_eval_handle_ffi(uint64_t handle_id, size_t num_devices,
                                                      size_t num_pins, size_t num_states,
                                                      const double* voltages,
                                                      const double* /*old_state: never read*/,
                                                      double* currents, double* charges,
                                                      double* new_state) noexcept {
    corvel::run_handle_eval(handle_id, {num_devices, num_pins, num_states, voltages,
                                        {currents, nullptr, charges, nullptr}, new_state, true});
}

}  // extern "C"

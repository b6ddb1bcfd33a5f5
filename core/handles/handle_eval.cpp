// Evaluating a prepared batch: each row evaluates a scratch copy of its
// device's instance block with its card's model block in place, so the
// handle itself is never written (run_evaluation).
#include "handles/handle_eval.h"

#include <string>

#include "handles/handle_registry.h"
#include "registry/registry.h"

namespace corvel {

Status run_handle_eval(const char* caller, uint64_t handle_id, const HandleRows& call) noexcept {
    // Shared ownership of both records, each taken under a lock held for one
    // hash probe: a free of this handle while it is evaluated only drops the
    // registry's reference, and the blocks go when this call is done.
    const HandleLookup found_handle = lookup_handle(handle_id);
    if (found_handle.handle == nullptr) {
        return Status::invalid(std::string(caller) + ": unknown handle_id=" + std::to_string(handle_id));
    }
    const ModelLookup found_model = lookup_model(found_handle.handle->model_id);
    return run_handle_eval(caller, *found_handle.handle, found_model.model.get(), call,
                           ParallelPolicy::from_environment());
}

Status run_handle_eval(const char* caller, const OsdiBatchHandle& handle, const LoadedOsdi* model,
                       const HandleRows& call, const ParallelPolicy& parallel) noexcept {
    if (model == nullptr) {
        return Status::invalid(std::string(caller) + ": model " + std::to_string(handle.model_id) +
                               " gone");
    }
    if (call.num_rows == 0) return {};
    const PreparedDevices prepared{handle.model_data.get(), handle.model_stride, handle.num_cards,
                                   handle.card_of_device,   handle.instance_data.get(),
                                   handle.setup_errors};
    const DeviceSource devices{handle.num_devices,         handle.params.data(),
                               handle.num_params,          handle.temperatures.data(),
                               handle.temperatures.size(), &prepared};
    return run_evaluation(caller, handle.model_id, *model, devices, call, parallel);
}

}  // namespace corvel

/*
 * Answers questions about a prepared batch by looking its record up by id on each call. The shared
 * pointer in the lookup result keeps the record alive until it goes out of scope, even if the
 * handle is freed meanwhile. Node queries go on to the model through the record's model_id, and
 * answer 0 or copy nothing when that is gone too.
 */
#include "handles/handle_queries.h"

#include "eval/eval_kernel.h"
#include "handles/handle_registry.h"
#include "registry/registry.h"

namespace corvel {

size_t handle_num_devices(uint64_t handle_id) {
    const HandleLookup found = lookup_handle(handle_id);
    return found.handle != nullptr ? found.handle->num_devices : 0;
}

size_t handle_num_nodes(uint64_t handle_id) {
    // Only the id outlives the inner scope, so the handle's reference is dropped before the model
    // is looked up.
    uint32_t model_id = 0;
    {
        const HandleLookup found = lookup_handle(handle_id);
        if (found.handle == nullptr) return 0;
        model_id = found.handle->model_id;
    }
    const ModelLookup found = lookup_model(model_id);
    return found.model != nullptr ? found.model->num_nodes : 0;
}

uint32_t handle_model_id(uint64_t handle_id) {
    const HandleLookup found = lookup_handle(handle_id);
    return found.handle != nullptr ? found.handle->model_id : 0;
}

size_t handle_setup_errors_len(uint64_t handle_id) {
    const HandleLookup found = lookup_handle(handle_id);
    return found.handle != nullptr ? found.handle->setup_errors.size() : 0;
}

// `out` needs room for 3 x handle_setup_errors_len values: 2 errors fill 6.
void copy_handle_setup_errors(uint64_t handle_id, uint64_t* out) {
    const HandleLookup found = lookup_handle(handle_id);
    if (found.handle == nullptr || out == nullptr) return;
    for (const OsdiBatchHandle::SetupError& e : found.handle->setup_errors) {
        *out++ = e.device;
        *out++ = e.param_id;
        *out++ = e.code;
    }
}

size_t handle_node_mapping_len(uint64_t handle_id) {
    const HandleLookup found = lookup_handle(handle_id);
    if (found.handle == nullptr) return 0;
    const ModelLookup model = lookup_model(found.handle->model_id);
    if (model.model == nullptr) return 0;
    size_t entries = 0;
    // A product too large for size_t answers 0 instead of a wrapped, too small length.
    if (__builtin_mul_overflow(found.handle->num_devices, model.model->num_nodes, &entries)) return 0;
    return entries;
}

void copy_handle_node_mapping(uint64_t handle_id, int32_t* out) {
    // Lock order: HANDLES, then OSDI_REGISTRY.
    const HandleLookup found = lookup_handle(handle_id);
    if (found.handle == nullptr || out == nullptr) return;
    const OsdiBatchHandle& handle = *found.handle;
    const ModelLookup found_model = lookup_model(handle.model_id);
    if (found_model.model == nullptr) return;
    const LoadedOsdi& model = *found_model.model;
    const size_t n = model.num_nodes;
    if (n == 0) return;
    EvalBuffers buffers;
    for (size_t d = 0; d < handle.num_devices; ++d) {
        read_node_mapping(model, handle.instance_data.get() + d * model.instance_size,
                          model.instance_size, buffers);
        // Row d starts at d * n: with 4 nodes, node 1 of device 2 lands in out[9]. The buffers are
        // refilled for each device, so its row is copied out before the next read.
        for (size_t k = 0; k < n; ++k) out[d * n + k] = static_cast<int32_t>(buffers.node_mapping[k]);
    }
}

}  // namespace corvel

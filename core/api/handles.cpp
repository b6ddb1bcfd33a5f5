// Batch handles: setting devices up once, freeing them, and what a handle
// holds.
#include "common/diagnostics.h"
#include "corvel.h"
#include "handles/handle_queries.h"
#include "handles/handle_registry.h"
#include "handles/handle_setup.h"

extern "C" {

CORVEL_API uint64_t osdi_setup_batch_ffi(uint32_t model_id, size_t num_devices, size_t num_params,
                                         const double* params_addr) noexcept {
    // Starts at 0 and is passed by reference, so a setup that stops before assigning an id makes
    // the function return 0, with the reason in the last-error text.
    uint64_t handle_id = 0;
    corvel::report_refusal(
        corvel::setup_batch_handle(model_id, num_devices, num_params, params_addr, handle_id));
    return handle_id;
}

// The same setup with temperatures given by the caller. They follow handle_id in the call to
// setup_batch_handle, where the plain form leaves them to their defaults.
CORVEL_API uint64_t osdi_setup_batch_at_temperatures_ffi(uint32_t model_id, size_t num_devices,
                                                         size_t num_params,
                                                         const double* params_addr,
                                                         const double* temperatures,
                                                         size_t num_temperatures) noexcept {
    uint64_t handle_id = 0;
    corvel::report_refusal(corvel::setup_batch_handle(model_id, num_devices, num_params,
                                                      params_addr, handle_id, temperatures,
                                                      num_temperatures));
    return handle_id;
}

CORVEL_API void osdi_free_handle_ffi(uint64_t handle_id) noexcept {
    // The blocks are freed outside the lock, here or, when evaluations of the
    // handle are still running, by the last of them.
    corvel::remove_handle(handle_id);
}

// Hands the count straight through. Unlike setup, the query functions have no status to report.
CORVEL_API size_t osdi_handle_num_devices(uint64_t handle_id) noexcept {
    return corvel::handle_num_devices(handle_id);
}

CORVEL_API size_t osdi_handle_setup_errors_len(uint64_t handle_id) noexcept {
    return corvel::handle_setup_errors_len(handle_id);
}

// There is no capacity argument, so the caller must first size the buffer with
// osdi_handle_setup_errors_len for the same handle, and keep the handle from being freed between
// the two calls.
CORVEL_API void osdi_handle_setup_errors_ffi(uint64_t handle_id, uint64_t* out) noexcept {
    corvel::copy_handle_setup_errors(handle_id, out);
}

CORVEL_API size_t osdi_handle_num_nodes(uint64_t handle_id) noexcept {
    return corvel::handle_num_nodes(handle_id);
}

CORVEL_API uint32_t osdi_handle_model_id(uint64_t handle_id) noexcept {
    return corvel::handle_model_id(handle_id);
}

CORVEL_API size_t osdi_handle_node_mapping_len(uint64_t handle_id) noexcept {
    return corvel::handle_node_mapping_len(handle_id);
}

// Follows the same two steps: ask osdi_handle_node_mapping_len, allocate, then copy. The entries
// are signed 32-bit, where the setup errors are unsigned 64-bit.
CORVEL_API void osdi_handle_node_mapping_ffi(uint64_t handle_id, int32_t* out) noexcept {
    corvel::copy_handle_node_mapping(handle_id, out);
}

}  // extern "C"

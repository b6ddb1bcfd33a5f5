// One prepared batch of devices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/call_arrays.h"
#include "eval/setup_error.h"

namespace corvel {

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

// Zero-filled heap bytes (16-byte aligned, as the model's data blocks need).
using ZeroedBytes = std::unique_ptr<std::byte[], FreeDeleter>;

// `size` zero bytes; an empty buffer for 0; nullopt when memory is exhausted.
std::optional<ZeroedBytes> allocate_zeroed(size_t size);

// The set-up blocks of a batch: one model block per distinct model card (at
// model_stride, each on its own cache lines) and one instance block per
// device (at the model's instance size). Written only while the handle is
// created, then only read: evaluation uses the model blocks in place, read
// only, as OSDI simulators share one model block between instances, and
// works on copies of the instance blocks.
struct OsdiBatchHandle {
    ZeroedBytes model_data;
    ZeroedBytes instance_data;
    uint64_t num_devices = 0;
    uint32_t model_id = 0;
    size_t model_stride = 0;
    size_t num_cards = 0;
    std::vector<uint32_t> card_of_device;  // empty when every device uses card 0

    const std::byte* model_block(size_t device) const {
        const size_t card = card_of_device.empty() ? 0 : card_of_device[device];
        return model_data.get() + card * model_stride;
    }
    // What the model reported while the devices were set up, by device (a
    // model card's errors under each of its devices).
    using SetupError = DeviceSetupError;
    std::vector<SetupError> setup_errors;
    // The parameter rows the devices were set up from (num_devices x
    // num_params): sensitivity evaluation sets devices up again from them
    // with one parameter stepped.
    std::vector<double> params;
    size_t num_params = 0;

    std::span<const double> param_row(size_t device) const {
        return {num_params > 0 ? params.data() + device * num_params : nullptr, num_params};
    }
    // The temperatures the devices were set up at (kelvin): none (the load
    // temperature), one for every device or one per device. The stepped
    // devices of a sensitivity evaluation are set up at them too.
    std::vector<double> temperatures;

    const double* temperature_of(size_t device) const {
        return value_for_row(temperatures.data(), temperatures.size(), device);
    }
};

}  // namespace corvel

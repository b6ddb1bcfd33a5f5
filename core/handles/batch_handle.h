// One prepared batch of devices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

namespace corvel {

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

// Zero-filled heap bytes (16-byte aligned, as the model's data blocks need).
using ZeroedBytes = std::unique_ptr<std::byte[], FreeDeleter>;

// `size` zero bytes; an empty buffer for 0; nullopt when memory is exhausted.
std::optional<ZeroedBytes> allocate_zeroed(size_t size);

// The set-up model-data and instance-data blocks of every device, each at a
// fixed stride of the model's block size; written only while the handle is
// created, then only read (evaluation works on copies).
struct OsdiBatchHandle {
    ZeroedBytes model_data;
    ZeroedBytes instance_data;
    uint64_t num_devices = 0;
    uint32_t model_id = 0;
};

}  // namespace corvel

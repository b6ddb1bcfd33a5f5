/*
 * Gets zero-filled memory from calloc and wraps it in a pointer whose deleter calls std::free.
 */
#include "handles/batch_handle.h"

namespace corvel {

std::optional<ZeroedBytes> allocate_zeroed(size_t size) {
    if (size == 0) return ZeroedBytes();
    void* memory = std::calloc(size, 1);
    if (memory == nullptr) return std::nullopt;
    return ZeroedBytes(static_cast<std::byte*>(memory));
}

}  // namespace corvel

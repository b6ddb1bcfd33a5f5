/*
 * Vets a call's arrays in two passes, first that each size fits in memory, then that required data
 * is present, and returns the first failure as a Status naming the caller and array.
 */
#include "common/call_arrays.h"

#include <cstddef>
#include <string>

namespace corvel {
namespace {

std::string extents_text(const CallArray& a) {
    std::string text = std::to_string(a.rows) + " x " + std::to_string(a.width);
    if (a.depth != 1) text += " x " + std::to_string(a.depth);
    return text;
}

}  // namespace

std::optional<size_t> array_bytes(size_t a, size_t b, size_t c, size_t element_size) {
    size_t elements = 0, bytes = 0;
    // Each product is checked before the next uses it, so an overflow in a x b is refused even
    // when c is 0.
    if (__builtin_mul_overflow(a, b, &elements) || __builtin_mul_overflow(elements, c, &elements) ||
        __builtin_mul_overflow(elements, element_size, &bytes) || bytes > size_t{PTRDIFF_MAX}) {
        return std::nullopt;
    }
    return bytes;
}

Status check_call_arrays(std::string_view caller, std::span<const CallArray> arrays) {
    for (const CallArray& a : arrays) {
        if (!array_bytes(a.rows, a.width, a.depth, a.element_size)) {
            return Status::invalid(std::string(caller) + ": " + a.name + " of " + extents_text(a) +
                                   " values does not fit in memory");
        }
    }
    for (const CallArray& a : arrays) {
        // Dereferencing is valid because the first loop refused every nullopt. With 0 rows the
        // size is 0, so null passes.
        if (a.data == nullptr && !a.optional && *array_bytes(a.rows, a.width, a.depth, a.element_size) > 0) {
            return Status::invalid(std::string(caller) + ": " + a.name + " is null, but holds " +
                                   extents_text(a) + " values");
        }
    }
    return {};
}

}  // namespace corvel

// The caller's arrays of one batch call, checked before anything is sized or
// indexed from them: every size, in elements and in bytes, must be one an
// array can have, and every array the call reads or writes must be there.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/status.h"

namespace corvel {

// Of `count` values given for a call's rows (none, one for every row, or one
// per row: times, temperatures), row `row`'s; null when none were given.
inline const double* value_for_row(const double* values, size_t count, size_t row) {
    return count == 0 ? nullptr : values + (count == 1 ? 0 : row);
}

// One array of a call: rows x width x depth elements of element_size bytes.
struct CallArray {
    const char* name;
    const void* data;
    size_t rows;
    size_t width;
    size_t depth = 1;
    size_t element_size = sizeof(double);
    bool optional = false;  // may be null whatever its size (nothing is written then)
};

// The arrays of one call, listed without allocating: no call has more than
// kCapacity.
class CallArrays {
public:
    static constexpr size_t kCapacity = 24;
    void add(const CallArray& array) {
        assert(count_ < kCapacity);
        if (count_ < kCapacity) arrays_[count_++] = array;
    }
    std::span<const CallArray> all() const { return {arrays_.data(), count_}; }

private:
    std::array<CallArray, kCapacity> arrays_{};
    size_t count_ = 0;
};

// a x b x c x element_size, or nullopt when the product overflows or passes
// PTRDIFF_MAX, the largest size an array can have.
std::optional<size_t> array_bytes(size_t a, size_t b, size_t c, size_t element_size);

// Refuses the call (Status::invalid, the text starting "<caller>: ") when a
// size does not fit, or when an array that is not optional holds elements
// and is null. The sizes of all arrays are checked before any pointer.
Status check_call_arrays(std::string_view caller, std::span<const CallArray> arrays);

}  // namespace corvel

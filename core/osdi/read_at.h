// Reading a value of a model library's records at a byte offset.
#pragma once

#include <cstddef>
#include <cstring>

namespace corvel {

// memcpy rather than a cast: descriptor fields are read by offset, not through
// a struct the compiler knows the alignment of.
template <class T>
T read_at(const void* base, size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const char*>(base) + offset, sizeof(T));
    return value;
}

}  // namespace corvel

// The serial-or-pool decision of one call, apart from the pool itself, so
// that the bindings can read it once per call and hand it down.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace corvel {

inline constexpr size_t DEFAULT_PARALLEL_THRESHOLD = 32;

// An optional "+" and one or more ASCII digits, at most 2^64-1; else nullopt.
std::optional<size_t> parse_threshold(std::string_view text);

// TAVRI_PARALLEL_THRESHOLD as one call reads it, once: a call whose stages
// each decide (card setup, devices, sensitivity steps) decides them all by
// one reading. Read again by every call, never kept across calls.
struct ParallelPolicy {
    size_t threshold = DEFAULT_PARALLEL_THRESHOLD;

    // The variable now; unset or malformed means 32.
    static ParallelPolicy from_environment();
    // Whether `count` items go to the pool.
    bool operator()(size_t count) const { return count >= threshold; }
};

}  // namespace corvel

/*
 * Decides whether a batch is worth pooling and how finely to split it, reading the threshold from
 * the environment on each decision.
 */
#include "common/parallel.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace corvel {

std::optional<size_t> parse_threshold(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    constexpr size_t max = std::numeric_limits<size_t>::max();
    size_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<size_t>(c - '0');
        // Tested before multiplying, so value cannot wrap: with 64-bit size_t, 1844674407370955161
        // accepts a next digit 5 but refuses 6.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

size_t chunk_grain(size_t count, size_t workers) {
    const size_t pieces = 8 * std::max<size_t>(workers, 1);
    // 1000 items on 4 workers give 1000 / 32 = 31; 10 items give 0, raised to 1 because a TBB
    // range needs a positive grain.
    return std::max<size_t>(count / pieces, 1);
}

ParallelPolicy ParallelPolicy::from_environment() {
    const char* text = std::getenv("TAVRI_PARALLEL_THRESHOLD");
    const std::optional<size_t> threshold =
        text != nullptr ? parse_threshold(text) : std::nullopt;
    return {threshold.value_or(DEFAULT_PARALLEL_THRESHOLD)};
}

bool use_parallel(size_t count) { return ParallelPolicy::from_environment()(count); }

}  // namespace corvel

// The serial-or-pool decision and the one parallel loop of the core.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

namespace corvel {

inline constexpr size_t DEFAULT_PARALLEL_THRESHOLD = 32;

// An optional "+" and one or more ASCII digits, at most 2^64-1; else nullopt.
std::optional<size_t> parse_threshold(std::string_view text);

// Whether `count` items go to the pool: count >= TAVRI_PARALLEL_THRESHOLD
// (read on every call; unset or malformed means 32).
bool use_parallel(size_t count);

// Runs body(i) for every i in [0, count): in order on this thread, or on the
// process-wide work-stealing pool, which splits the range adaptively down to
// single items as idle workers steal; the caller waits for all of them. Every
// caller thread shares the one pool of workers.
template <class Body>
void for_each_index(size_t count, bool parallel, const Body& body) {
    if (!parallel) {
        for (size_t i = 0; i < count; ++i) body(i);
        return;
    }
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, count, 1),
        [&body](const tbb::blocked_range<size_t>& range) {
            for (size_t i = range.begin(); i != range.end(); ++i) body(i);
        },
        tbb::auto_partitioner());
}

}  // namespace corvel

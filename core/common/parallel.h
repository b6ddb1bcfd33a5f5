// The serial-or-pool decision and the one parallel loop of the core. Every
// piece of work, on the caller's thread or on a pool worker, runs in the
// floating-point mode model libraries are compiled for (common/float_mode.h),
// set once per piece and undone at its end.
#pragma once

#include <cstddef>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "common/float_mode.h"
#include "common/parallel_policy.h"

namespace corvel {

// Whether `count` items go to the pool: count >= TAVRI_PARALLEL_THRESHOLD
// (read on every call; unset or malformed means 32).
bool use_parallel(size_t count);

// The smallest piece of a pooled batch: about eight pieces per worker, so
// that idle workers can still steal while each piece is long enough to
// outweigh the cost of handing it over.
size_t chunk_grain(size_t count, size_t workers);

// Runs body(begin, end) over consecutive pieces covering [0, count): the
// whole range on this thread, or pieces of at least chunk_grain items on the
// process-wide pool. Bodies take their per-thread state once per piece.
template <class Body>
void for_each_chunk(size_t count, bool parallel, const Body& body) {
    if (count == 0) return;
    if (!parallel) {
        const ModelFloatMode mode;
        body(size_t{0}, count);
        return;
    }
    const auto workers = static_cast<size_t>(tbb::this_task_arena::max_concurrency());
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, count, chunk_grain(count, workers)),
        [&body](const tbb::blocked_range<size_t>& range) {
            const ModelFloatMode mode;
            body(range.begin(), range.end());
        },
        tbb::auto_partitioner());
}

// Runs body(i) for every i in [0, count): in order on this thread, or on the
// process-wide work-stealing pool, which splits the range adaptively down to
// single items as idle workers steal; the caller waits for all of them. Every
// caller thread shares the one pool of workers.
template <class Body>
void for_each_index(size_t count, bool parallel, const Body& body) {
    if (!parallel) {
        const ModelFloatMode mode;
        for (size_t i = 0; i < count; ++i) body(i);
        return;
    }
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, count, 1),
        [&body](const tbb::blocked_range<size_t>& range) {
            const ModelFloatMode mode;
            for (size_t i = range.begin(); i != range.end(); ++i) body(i);
        },
        tbb::auto_partitioner());
}

}  // namespace corvel

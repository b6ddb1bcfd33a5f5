#include "linalg/lockstep_solve.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

#include "common/parallel.h"

namespace corvel {
namespace {

// Matrices factorised together: one entry's values of all of them fill a
// vector of kLanes doubles, one AVX register (two SSE ones). The block solve
// is compiled twice, for AVX2 and for the baseline, and the one the processor
// runs is picked when the library is loaded: the AVX2 one takes two thirds
// of the time.
// Everything it calls is inlined into it, so no AVX2 code escapes the clone.
constexpr size_t kLanes = 4;
using Lanes = double __attribute__((vector_size(kLanes * sizeof(double))));
// (Not under ThreadSanitizer: the clones' resolver runs while the program is
// being linked at start-up, before the sanitizer's runtime can take its calls.)
#if defined(__x86_64__) && defined(__linux__) && !defined(__SANITIZE_THREAD__)
#define CORVEL_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define CORVEL_VECTOR_CLONES
#endif
#define CORVEL_INLINE [[gnu::always_inline]] inline

// An array of vectors at their own alignment, which std::vector does not
// promise for a vector type (its allocator drops the type's attributes).
class LaneArray {
public:
    Lanes* data() const { return data_.get(); }
    // Grows (contents lost) to hold at least `count` vectors.
    void reserve(size_t count) {
        if (count <= capacity_) return;
        const size_t bytes = (count * sizeof(Lanes) + kAlignment - 1) / kAlignment * kAlignment;
        void* memory = std::aligned_alloc(kAlignment, bytes);
        if (memory == nullptr) throw std::bad_alloc();
        data_.reset(static_cast<Lanes*>(memory));
        capacity_ = count;
    }

private:
    static constexpr size_t kAlignment = 64;  // a cache line, and at least alignof(Lanes)
    static_assert(kAlignment % alignof(Lanes) == 0);
    struct Free {
        void operator()(Lanes* memory) const { std::free(memory); }
    };
    std::unique_ptr<Lanes, Free> data_;
    size_t capacity_ = 0;
};

// A thread's scratch, kept between calls: the factors, the solution and the
// pivots' reciprocals of a block of matrices.
struct Scratch {
    LaneArray lu, x, inverse_pivot;
};

Scratch& thread_scratch() {
    thread_local Scratch scratch;
    return scratch;
}

// The block's matrices side by side: entry e of each lane's matrix from its
// own row, gathered into one vector (a vector is written whole: writing it
// lane by lane stalls every later read of it).
// (Filled in place: a vector this wide is passed in memory, an ABI that
// changes with the instruction set.)
CORVEL_INLINE void gather(const double* const* lanes, size_t index, Lanes& v) {
    for (size_t lane = 0; lane < kLanes; ++lane) v[lane] = lanes[lane][index];
}

CORVEL_INLINE void load_values(const LockstepPlan& plan, const double* const* lane_values, Lanes* lu) {
    for (uint32_t t : plan.fill) lu[t] = Lanes{};
    for (size_t e = 0; e < plan.pattern_nnz; ++e) gather(lane_values, e, lu[plan.scatter[e]]);
    for (size_t m = 0; m < plan.repeated.size(); m += 2) {
        Lanes again;
        gather(lane_values, plan.repeated[m], again);
        lu[plan.repeated[m + 1]] += again;
    }
}

// LU in place, row by row: row i's L entries, in column order, each divided
// by its pivot and then subtracted times the pivot's U row from the rest of
// row i. With `forward`, x (b in row order) becomes L^-1 b on the way: row
// i's L entries are exactly those its forward substitution needs.
template <bool kForward>
CORVEL_INLINE void factorise(const LockstepPlan& plan, Lanes* lu, Lanes* inverse_pivot, Lanes* x) {
    const uint32_t* start = plan.row_start.data();
    const uint32_t* diagonal = plan.diagonal.data();
    const uint32_t* col = plan.entry_col.data();
    const uint32_t* target = plan.update_target.data();
    for (size_t i = 0; i < plan.size; ++i) {
        Lanes y = kForward ? x[i] : Lanes{};
        for (uint32_t e = start[i]; e < diagonal[i]; ++e) {
            const uint32_t k = col[e];
            const Lanes factor = lu[e] * inverse_pivot[k];
            lu[e] = factor;
            if (kForward) y -= factor * x[k];
            for (uint32_t u = diagonal[k] + 1; u < start[k + 1]; ++u) lu[*target++] -= factor * lu[u];
        }
        if (kForward) x[i] = y;
        inverse_pivot[i] = 1.0 / lu[diagonal[i]];
    }
}

// U x = y, in place, rows upward.
CORVEL_INLINE void back_substitute(const LockstepPlan& plan, const Lanes* lu, const Lanes* inverse_pivot, Lanes* x) {
    for (size_t i = plan.size; i-- > 0;) {
        Lanes sum = x[i];
        for (uint32_t e = plan.diagonal[i] + 1; e < plan.row_start[i + 1]; ++e) {
            sum -= lu[e] * x[plan.entry_col[e]];
        }
        x[i] = sum * inverse_pivot[i];
    }
}

// A'^T x = b in place: U^T w = b rows downward, then L^T x = w rows upward,
// each row's entries scattered into the unknowns they weigh.
CORVEL_INLINE void solve_transposed(const LockstepPlan& plan, const Lanes* lu, const Lanes* inverse_pivot, Lanes* x) {
    for (size_t k = 0; k < plan.size; ++k) {
        const Lanes w = x[k] * inverse_pivot[k];
        x[k] = w;
        for (uint32_t e = plan.diagonal[k] + 1; e < plan.row_start[k + 1]; ++e) x[plan.entry_col[e]] -= lu[e] * w;
    }
    for (size_t i = plan.size; i-- > 0;) {
        const Lanes w = x[i];
        for (uint32_t e = plan.row_start[i]; e < plan.diagonal[i]; ++e) x[plan.entry_col[e]] -= lu[e] * w;
    }
}

// Matrices [first, first + used) of the call, used <= kLanes; a lane past
// them repeats the first, so that it computes nothing but finite copies.
CORVEL_VECTOR_CLONES void solve_block(const LockstepPlan& plan, size_t first, size_t used, const double* values,
                 const double* rhs, double* solutions, bool transposed, Scratch& scratch) {
    const size_t n = plan.size;
    Lanes* lu = scratch.lu.data();
    Lanes* x = scratch.x.data();
    Lanes* inverse_pivot = scratch.inverse_pivot.data();
    const double* lane_values[kLanes];
    const double* lane_rhs[kLanes];
    for (size_t lane = 0; lane < kLanes; ++lane) {
        const size_t matrix = first + (lane < used ? lane : 0);
        lane_values[lane] = values + matrix * plan.pattern_nnz;
        lane_rhs[lane] = rhs + matrix * n;
    }
    // A x = b reads b in row order and gives x in column order; A^T swaps them.
    const uint32_t* in = (transposed ? plan.pivot_cols : plan.pivot_rows).data();
    const uint32_t* out = (transposed ? plan.pivot_rows : plan.pivot_cols).data();
    for (size_t k = 0; k < n; ++k) gather(lane_rhs, in[k], x[k]);
    load_values(plan, lane_values, lu);
    if (transposed) {
        factorise<false>(plan, lu, inverse_pivot, x);
        solve_transposed(plan, lu, inverse_pivot, x);
    } else {
        factorise<true>(plan, lu, inverse_pivot, x);
        back_substitute(plan, lu, inverse_pivot, x);
    }
    for (size_t k = 0; k < n; ++k) {
        const Lanes solved = x[k];
        for (size_t lane = 0; lane < used; ++lane) solutions[(first + lane) * n + out[k]] = solved[lane];
    }
}

}  // namespace

Status lockstep_solve(const LockstepPlan& plan, size_t count, const double* values,
                      const double* rhs, double* solutions, bool transposed) {
    const size_t blocks = (count + kLanes - 1) / kLanes;
    try {
        for_each_chunk(blocks, use_parallel(count), [&](size_t begin, size_t end) {
            Scratch& scratch = thread_scratch();
            scratch.lu.reserve(plan.num_entries);
            scratch.x.reserve(plan.size);
            scratch.inverse_pivot.reserve(plan.size);
            for (size_t block = begin; block < end; ++block) {
                const size_t first = block * kLanes;
                solve_block(plan, first, std::min(kLanes, count - first), values, rhs, solutions,
                            transposed, scratch);
            }
        });
    } catch (const std::bad_alloc&) {
        return Status::exhausted("out of memory for a lockstep LU's factors");
    }
    return {};
}

}  // namespace corvel

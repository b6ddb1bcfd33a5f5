#include "linalg/lockstep_solve.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <new>

#include "common/parallel.h"
#include "common/process_wide.h"

namespace corvel {
namespace {

// Matrices factorised together: one entry's values of all of them fill a
// vector of kLanes doubles, one AVX register (two SSE ones). The block solve
// is compiled twice, for AVX2 and for the baseline, and the one the processor
// runs is picked at the first solve: the AVX2 one takes two thirds of the
// time. Everything it calls is inlined into it, so no AVX2 code escapes it.
constexpr size_t kLanes = 4;
using Lanes = double __attribute__((vector_size(kLanes * sizeof(double))));
// (Not under ThreadSanitizer: its runs check the threads, which the baseline
// kernel shows as well.)
#if defined(__x86_64__) && defined(__linux__) && !defined(__SANITIZE_THREAD__)
#define CORVEL_AVX2_KERNEL 1
#endif
#define CORVEL_INLINE [[gnu::always_inline]] inline

// The complex numbers of a block: real and imaginary parts each a vector.
struct Complex {
    Lanes re, im;
};

// The arithmetic of both kinds of numbers. Nothing takes or returns a vector
// by value: a vector this wide is passed in memory, an ABI that changes with
// the instruction set.
CORVEL_INLINE void multiply(const Lanes& a, const Lanes& b, Lanes& out) { out = a * b; }
CORVEL_INLINE void multiply_subtract(Lanes& target, const Lanes& a, const Lanes& b) { target -= a * b; }
CORVEL_INLINE void invert(const Lanes& a, Lanes& out) { out = 1.0 / a; }

CORVEL_INLINE void multiply(const Complex& a, const Complex& b, Complex& out) {
    const Lanes re = a.re * b.re - a.im * b.im;
    out.im = a.re * b.im + a.im * b.re;
    out.re = re;
}
CORVEL_INLINE void multiply_subtract(Complex& target, const Complex& a, const Complex& b) {
    target.re -= a.re * b.re - a.im * b.im;
    target.im -= a.re * b.im + a.im * b.re;
}
// 1 / a, scaled by a's larger part first, so that |a|^2 neither overflows nor
// underflows; a zero gives NaNs.
CORVEL_INLINE void invert(const Complex& a, Complex& out) {
    const Lanes abs_re = a.re < 0 ? -a.re : a.re, abs_im = a.im < 0 ? -a.im : a.im;
    const Lanes scale = abs_re > abs_im ? abs_re : abs_im;
    const Lanes re = a.re / scale, im = a.im / scale;
    const Lanes denominator = (re * re + im * im) * scale;
    out.re = re / denominator;
    out.im = -im / denominator;
}

// An array of vectors at their own alignment, which std::vector does not
// promise for a vector type (its allocator drops the type's attributes).
class LaneArray {
public:
    Lanes* data() const { return data_.get(); }
    size_t bytes() const { return bytes_; }
    // The bytes `count` vectors take.
    static size_t bytes_for(size_t count) { return (count * sizeof(Lanes) + kAlignment - 1) / kAlignment * kAlignment; }
    // Grows (contents lost) to hold at least `count` vectors.
    void reserve(size_t count) {
        if (count <= capacity_) return;
        const size_t bytes = bytes_for(count);
        release();
        void* memory = std::aligned_alloc(kAlignment, bytes);
        if (memory == nullptr) throw std::bad_alloc();
        data_.reset(static_cast<Lanes*>(memory));
        capacity_ = count;
        bytes_ = bytes;
    }
    void release() {
        data_.reset();
        capacity_ = bytes_ = 0;
    }

private:
    static constexpr size_t kAlignment = 64;  // a cache line, and at least alignof(Lanes)
    static_assert(kAlignment % alignof(Lanes) == 0);
    struct Free {
        void operator()(Lanes* memory) const { std::free(memory); }
    };
    std::unique_ptr<Lanes, Free> data_;
    size_t capacity_ = 0, bytes_ = 0;
};

// A thread's scratch, kept between calls: the factors, the solution and the
// pivots' reciprocals of a block of matrices, one after the other. `busy` is
// held while the thread solves with it.
struct ScratchSlot {
    std::mutex busy;
    LaneArray array;
    bool owned = false;
};

// Every thread's scratch, listed so that when the largest plan goes, the
// scratch of threads that will not solve again (a pool's idle workers) goes
// too, not only that of threads that solve again. A thread's slot is
// released when it exits and reused by a later thread.
class ScratchSlots {
public:
    ScratchSlot& mine() {
        thread_local Owner owner(*this);
        return *owner.slot;
    }
    // Releases every idle slot's scratch above `bound` bytes (a busy one
    // shrinks at its thread's next solve).
    void shrink_idle(size_t bound) {
        std::lock_guard hold(lock_);
        for (ScratchSlot& slot : slots_) {
            std::unique_lock idle(slot.busy, std::try_to_lock);
            if (idle && slot.array.bytes() > bound) slot.array.release();
        }
    }
    size_t total_bytes() {
        std::lock_guard hold(lock_);
        size_t total = 0;
        for (ScratchSlot& slot : slots_) {
            std::lock_guard busy(slot.busy);
            total += slot.array.bytes();
        }
        return total;
    }

private:
    struct Owner {
        explicit Owner(ScratchSlots& slots) : slots(slots), slot(&slots.take()) {}
        ~Owner() { slots.give_back(*slot); }
        ScratchSlots& slots;
        ScratchSlot* slot;
    };
    ScratchSlot& take() {
        std::lock_guard hold(lock_);
        for (ScratchSlot& slot : slots_) {
            if (!slot.owned) {
                slot.owned = true;
                return slot;
            }
        }
        ScratchSlot& slot = slots_.emplace_back();
        slot.owned = true;
        return slot;
    }
    void give_back(ScratchSlot& slot) {
        std::lock_guard hold(lock_);
        std::lock_guard busy(slot.busy);
        slot.array.release();
        slot.owned = false;
    }
    std::mutex lock_;
    std::list<ScratchSlot> slots_;  // a list: slots never move
};

ScratchSlots& scratch_slots() {
    static Immortal<ScratchSlots> slots;
    return *slots;
}

// The vectors a solve needs: a complex number takes two.
size_t scratch_vectors(const LockstepPlan& plan, bool complex_numbers) {
    return (plan.num_entries + 2 * plan.size) * (complex_numbers ? 2 : 1);
}

std::atomic<size_t> scratch_bound{0};

// One matrix's numbers in the caller's arrays: a real one, or a complex one
// as two doubles.
template <class Number>
constexpr size_t kDoubles = sizeof(Number) / sizeof(Lanes);

// The block's matrices side by side: entry e of each lane's matrix from its
// own row, gathered into one vector (a vector is written whole: writing it
// lane by lane stalls every later read of it).
// (Filled in place: see the arithmetic above.)
CORVEL_INLINE void gather(const double* const* lanes, size_t index, Lanes& v) {
    for (size_t lane = 0; lane < kLanes; ++lane) v[lane] = lanes[lane][index];
}

CORVEL_INLINE void gather(const double* const* lanes, size_t index, Complex& v) {
    gather(lanes, 2 * index, v.re);  // (the doubles of one number at 2 index, 2 index + 1)
    gather(lanes, 2 * index + 1, v.im);
}

// The same, added to v (a cell the pattern gives more than once).
CORVEL_INLINE void gather_add(const double* const* lanes, size_t index, Lanes& v) {
    Lanes again;
    gather(lanes, index, again);
    v += again;
}

CORVEL_INLINE void gather_add(const double* const* lanes, size_t index, Complex& v) {
    gather_add(lanes, 2 * index, v.re);
    gather_add(lanes, 2 * index + 1, v.im);
}

CORVEL_INLINE void scatter(const Lanes& v, size_t used, double* out, size_t stride) {
    for (size_t lane = 0; lane < used; ++lane) out[lane * stride] = v[lane];
}

CORVEL_INLINE void scatter(const Complex& v, size_t used, double* out, size_t stride) {
    for (size_t lane = 0; lane < used; ++lane) {
        out[2 * lane * stride] = v.re[lane];
        out[2 * lane * stride + 1] = v.im[lane];
    }
}

template <class Number>
CORVEL_INLINE void load_values(const LockstepPlan& plan, const double* const* lane_values, Number* lu) {
    for (uint32_t t : plan.fill) lu[t] = Number{};
    for (size_t e = 0; e < plan.pattern_nnz; ++e) gather(lane_values, e, lu[plan.scatter[e]]);
    for (size_t m = 0; m < plan.repeated.size(); m += 2) gather_add(lane_values, plan.repeated[m], lu[plan.repeated[m + 1]]);
}

// LU in place, row by row: row i's L entries, in column order, each divided
// by its pivot and then subtracted times the pivot's U row from the rest of
// row i. With `forward`, x (b in row order) becomes L^-1 b on the way: row
// i's L entries are exactly those its forward substitution needs.
template <bool kForward, class Number>
CORVEL_INLINE void factorise(const LockstepPlan& plan, Number* lu, Number* inverse_pivot, Number* x) {
    const uint32_t* start = plan.row_start.data();
    const uint32_t* diagonal = plan.diagonal.data();
    const uint32_t* col = plan.entry_col.data();
    const uint32_t* target = plan.update_target.data();
    for (size_t i = 0; i < plan.size; ++i) {
        Number y = kForward ? x[i] : Number{};
        for (uint32_t e = start[i]; e < diagonal[i]; ++e) {
            const uint32_t k = col[e];
            Number factor;
            multiply(lu[e], inverse_pivot[k], factor);
            lu[e] = factor;
            if (kForward) multiply_subtract(y, factor, x[k]);
            for (uint32_t u = diagonal[k] + 1; u < start[k + 1]; ++u) multiply_subtract(lu[*target++], factor, lu[u]);
        }
        if (kForward) x[i] = y;
        invert(lu[diagonal[i]], inverse_pivot[i]);
    }
}

// U x = y, in place, rows upward.
template <class Number>
CORVEL_INLINE void back_substitute(const LockstepPlan& plan, const Number* lu, const Number* inverse_pivot, Number* x) {
    for (size_t i = plan.size; i-- > 0;) {
        Number sum = x[i];
        for (uint32_t e = plan.diagonal[i] + 1; e < plan.row_start[i + 1]; ++e) {
            multiply_subtract(sum, lu[e], x[plan.entry_col[e]]);
        }
        multiply(sum, inverse_pivot[i], x[i]);
    }
}

// A'^T x = b in place: U^T w = b rows downward, then L^T x = w rows upward,
// each row's entries scattered into the unknowns they weigh.
template <class Number>
CORVEL_INLINE void solve_transposed(const LockstepPlan& plan, const Number* lu, const Number* inverse_pivot, Number* x) {
    for (size_t k = 0; k < plan.size; ++k) {
        Number w;
        multiply(x[k], inverse_pivot[k], w);
        x[k] = w;
        for (uint32_t e = plan.diagonal[k] + 1; e < plan.row_start[k + 1]; ++e) {
            multiply_subtract(x[plan.entry_col[e]], lu[e], w);
        }
    }
    for (size_t i = plan.size; i-- > 0;) {
        const Number w = x[i];
        for (uint32_t e = plan.row_start[i]; e < plan.diagonal[i]; ++e) multiply_subtract(x[plan.entry_col[e]], lu[e], w);
    }
}

// The arrays of one call, and the block of it being solved.
struct Block {
    const double* values;
    const double* rhs;
    double* solutions;
    bool transposed;
    size_t first, used;  // matrices [first, first + used) of the call, used <= kLanes
};

// A block's solve; a lane past its matrices repeats the first, so that it
// computes nothing but finite copies.
template <class Number>
CORVEL_INLINE void solve_block(const LockstepPlan& plan, const Block& block, Lanes* scratch) {
    constexpr size_t doubles = kDoubles<Number>;
    const size_t n = plan.size;
    Number* lu = reinterpret_cast<Number*>(scratch);
    Number* x = lu + plan.num_entries;
    Number* inverse_pivot = x + n;
    const double* lane_values[kLanes];
    const double* lane_rhs[kLanes];
    for (size_t lane = 0; lane < kLanes; ++lane) {
        const size_t matrix = block.first + (lane < block.used ? lane : 0);
        lane_values[lane] = block.values + matrix * plan.pattern_nnz * doubles;
        lane_rhs[lane] = block.rhs + matrix * n * doubles;
    }
    // A x = b reads b in row order and gives x in column order; A^T swaps them.
    const uint32_t* in = (block.transposed ? plan.pivot_cols : plan.pivot_rows).data();
    const uint32_t* out = (block.transposed ? plan.pivot_rows : plan.pivot_cols).data();
    for (size_t k = 0; k < n; ++k) gather(lane_rhs, in[k], x[k]);
    load_values(plan, lane_values, lu);
    if (block.transposed) {
        factorise<false>(plan, lu, inverse_pivot, x);
        solve_transposed(plan, lu, inverse_pivot, x);
    } else {
        factorise<true>(plan, lu, inverse_pivot, x);
        back_substitute(plan, lu, inverse_pivot, x);
    }
    double* solutions = block.solutions + block.first * n * doubles;
    for (size_t k = 0; k < n; ++k) scatter(x[k], block.used, solutions + out[k] * doubles, n);
}

void solve_block_baseline(const LockstepPlan& plan, const Block& block, Lanes* scratch, bool complex_numbers) {
    if (complex_numbers) {
        solve_block<Complex>(plan, block, scratch);
    } else {
        solve_block<Lanes>(plan, block, scratch);
    }
}

#ifdef CORVEL_AVX2_KERNEL
__attribute__((target("avx2"))) void solve_block_avx2(const LockstepPlan& plan, const Block& block, Lanes* scratch,
                                                      bool complex_numbers) {
    if (complex_numbers) {
        solve_block<Complex>(plan, block, scratch);
    } else {
        solve_block<Lanes>(plan, block, scratch);
    }
}

bool processor_has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#else
bool processor_has_avx2() { return false; }
#endif

// Whether solves run the AVX2 kernel: the processor's answer unless a test
// chose.
std::atomic<int> kernel_choice{static_cast<int>(LockstepKernel::kBest)};

bool run_avx2() {
    static const bool available = processor_has_avx2();
    const auto chosen = static_cast<LockstepKernel>(kernel_choice.load(std::memory_order_relaxed));
    return available && chosen != LockstepKernel::kBaseline;
}

}  // namespace

size_t lockstep_scratch_need(const LockstepPlan& plan) { return LaneArray::bytes_for(scratch_vectors(plan, true)); }

void set_lockstep_scratch_bound(size_t bytes) {
    const size_t before = scratch_bound.exchange(bytes, std::memory_order_relaxed);
    if (bytes < before) scratch_slots().shrink_idle(bytes);
}

size_t lockstep_thread_scratch_bytes() {
    ScratchSlot& slot = scratch_slots().mine();
    std::lock_guard busy(slot.busy);
    return slot.array.bytes();
}

size_t lockstep_scratch_bytes() { return scratch_slots().total_bytes(); }

bool use_lockstep_kernel(LockstepKernel kernel) {
    if (kernel == LockstepKernel::kAvx2 && !processor_has_avx2()) return false;
    kernel_choice.store(static_cast<int>(kernel), std::memory_order_relaxed);
    return true;
}

Status lockstep_solve(const LockstepPlan& plan, size_t count, const double* values,
                      const double* rhs, double* solutions, bool transposed, bool complex_numbers) {
    const size_t blocks = (count + kLanes - 1) / kLanes;
    const size_t need = scratch_vectors(plan, complex_numbers);
    [[maybe_unused]] const bool avx2 = run_avx2();
    try {
        for_each_chunk(blocks, use_parallel(count), [&](size_t begin, size_t end) {
            ScratchSlot& slot = scratch_slots().mine();
            std::lock_guard busy(slot.busy);
            LaneArray& scratch = slot.array;
            // Scratch a freed plan left behind goes; one this solve needs stays.
            const size_t keep = std::max(LaneArray::bytes_for(need), scratch_bound.load(std::memory_order_relaxed));
            if (scratch.bytes() > keep) {
                scratch.release();
            }
            scratch.reserve(need);
            for (size_t block = begin; block < end; ++block) {
                const size_t first = block * kLanes;
                const Block b{values, rhs, solutions, transposed, first, std::min(kLanes, count - first)};
#ifdef CORVEL_AVX2_KERNEL
                if (avx2) {
                    solve_block_avx2(plan, b, scratch.data(), complex_numbers);
                    continue;
                }
#endif
                solve_block_baseline(plan, b, scratch.data(), complex_numbers);
            }
        });
    } catch (const std::bad_alloc&) {
        return Status::exhausted("out of memory for a lockstep LU's factors");
    }
    return {};
}

}  // namespace corvel

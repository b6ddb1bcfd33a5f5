/*
 * Keeps LU plans under ids and runs solves with them. Registering records a plan's scratch need
 * before the plan can be found by id, and freeing takes the plan out before its need, so the bound
 * covers every plan that can be looked up. A solve by id holds a shared pointer to its plan
 * throughout, then goes through the overload that checks sizes and arrays before any arithmetic.
 * The functions that return a Status turn a failed allocation into a refusal.
 */
#include "linalg/lockstep_registry.h"

#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>

#include "common/call_arrays.h"
#include "common/id_registry.h"
#include "common/process_wide.h"
#include "linalg/lockstep_solve.h"

namespace corvel {
namespace {

// The scratch needs of the registered plans: the largest bounds every
// thread's scratch (lockstep_solve.h), so that a freed plan's goes.
class ScratchNeeds {
public:
    void add(size_t need) {
        std::lock_guard hold(lock_);
        needs_.insert(need);
        // The set is sorted, so its last element is the largest need. The bound is set under the
        // lock; otherwise two threads could publish their values in the wrong order.
        set_lockstep_scratch_bound(*needs_.rbegin());
    }
    void remove(size_t need) {
        std::lock_guard hold(lock_);
        // Erasing by iterator drops one copy, where erasing by value would drop all equal needs:
        // removing 100 from {40, 100, 100} must leave the bound at 100. The need must have been
        // added before, as the end iterator cannot be erased.
        needs_.erase(needs_.find(need));
        set_lockstep_scratch_bound(needs_.empty() ? 0 : *needs_.rbegin());
    }

private:
    std::mutex lock_;
    std::multiset<size_t> needs_;
};

ScratchNeeds& scratch_needs() {
    static Immortal<ScratchNeeds> needs;
    return *needs;
}

}  // namespace

std::optional<uint64_t> register_lockstep_plan(LockstepPlan plan) {
    // Taken now because the plan is moved away below; the same number undoes the entry if no id is
    // left.
    const size_t need = lockstep_scratch_need(plan);
    scratch_needs().add(need);  // first: a solve of it may start as soon as it is registered
    const std::optional<uint64_t> id = IdRegistry<LockstepPlan>::instance().add(std::move(plan));
    if (!id) scratch_needs().remove(need);
    return id;
}

std::shared_ptr<const LockstepPlan> lookup_lockstep_plan(uint64_t plan_id) {
    return IdRegistry<LockstepPlan>::instance().find(plan_id);
}

bool remove_lockstep_plan(uint64_t plan_id) {
    // The plan is fetched before its removal because its need is computed from it afterwards.
    const std::shared_ptr<const LockstepPlan> plan = lookup_lockstep_plan(plan_id);
    // When remove reports false, the need stays untouched, so two frees of one id cannot take it
    // back twice.
    if (!plan || !IdRegistry<LockstepPlan>::instance().remove(plan_id)) return false;
    scratch_needs().remove(lockstep_scratch_need(*plan));
    return true;
}

Status create_lockstep_plan(size_t size, size_t nnz, const int64_t* rows, const int64_t* cols,
                            const int64_t* pivot_rows, const int64_t* pivot_cols, uint64_t& plan_id) {
    try {
        LockstepPlan plan;
        Status built = build_lockstep_plan(size, nnz, rows, cols, pivot_rows, pivot_cols, plan);
        if (!built.ok()) return built;
        const std::optional<uint64_t> id = register_lockstep_plan(std::move(plan));
        if (!id) return Status::exhausted("every lockstep LU plan id has been handed out");
        // Written on success alone; after a refusal the caller's plan_id keeps its old value.
        plan_id = *id;
        return {};
    } catch (const std::bad_alloc&) {
        return Status::exhausted("out of memory for a lockstep LU plan");
    }
}

Status solve_with_lockstep_plan(uint64_t plan_id, size_t count, size_t size, size_t nnz,
                                const double* values, const double* rhs, double* solutions,
                                bool transposed, bool complex_numbers) {
    try {
        const std::shared_ptr<const LockstepPlan> plan = lookup_lockstep_plan(plan_id);
        if (!plan) return Status::invalid("lockstep LU plan id " + std::to_string(plan_id) + " is unknown or freed");
        return solve_with_lockstep_plan(*plan, count, size, nnz, values, rhs, solutions, transposed,
                                        complex_numbers);
    } catch (const std::bad_alloc&) {
        return Status::exhausted("out of memory");
    }
}

Status solve_with_lockstep_plan(const LockstepPlan& plan, size_t count, size_t size, size_t nnz,
                                const double* values, const double* rhs, double* solutions,
                                bool transposed, bool complex_numbers) {
    try {
        // The plan's index lists address the arrays by its own sizes, so other sizes would lead to
        // reads and writes outside them.
        if (size != plan.size || nnz != plan.pattern_nnz) {
            return Status::invalid("this lockstep LU plan is for " + std::to_string(plan.size) +
                                   " unknowns and " + std::to_string(plan.pattern_nnz) +
                                   " pattern entries, not " + std::to_string(size) + " and " +
                                   std::to_string(nnz));
        }
        // A complex number takes two doubles: 3 matrices of 5 pattern entries need 3 * 5 * 2 = 30
        // doubles in `values`.
        const size_t doubles = complex_numbers ? 2 : 1;
        const CallArray arrays[] = {{"values", values, count, nnz, doubles},
                                    {"rhs", rhs, count, size, doubles},
                                    {"solutions", solutions, count, size, doubles}};
        Status checked = check_call_arrays("lockstep_solve", arrays);
        if (!checked.ok()) return checked;
        return lockstep_solve(plan, count, values, rhs, solutions, transposed, complex_numbers);
    } catch (const std::bad_alloc&) {
        return Status::exhausted("out of memory");
    }
}

}  // namespace corvel

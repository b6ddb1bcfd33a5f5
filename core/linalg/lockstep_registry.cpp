#include "linalg/lockstep_registry.h"

#include <new>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/call_arrays.h"
#include "common/process_wide.h"
#include "linalg/lockstep_solve.h"

namespace corvel {
namespace {

struct PlanRegistry {
    std::shared_mutex lock;
    std::unordered_map<uint64_t, std::shared_ptr<const LockstepPlan>> plans;
};

PlanRegistry& PLANS() {
    static Immortal<PlanRegistry> registry;
    return *registry;
}

IdCounter<uint64_t>& NEXT_PLAN_ID() {
    static Immortal<IdCounter<uint64_t>> counter;
    return *counter;
}

}  // namespace

std::optional<uint64_t> register_lockstep_plan(LockstepPlan plan) {
    auto record = std::make_shared<const LockstepPlan>(std::move(plan));
    const std::optional<uint64_t> id = take_id(NEXT_PLAN_ID());
    if (!id) return std::nullopt;
    PlanRegistry& registry = PLANS();
    std::unique_lock hold(registry.lock);
    registry.plans.emplace(*id, std::move(record));
    return id;
}

std::shared_ptr<const LockstepPlan> lookup_lockstep_plan(uint64_t plan_id) {
    PlanRegistry& registry = PLANS();
    std::shared_lock hold(registry.lock);
    const auto it = registry.plans.find(plan_id);
    return it == registry.plans.end() ? nullptr : it->second;
}

bool remove_lockstep_plan(uint64_t plan_id) {
    PlanRegistry& registry = PLANS();
    std::shared_ptr<const LockstepPlan> removed;  // dropped after the lock is released
    std::unique_lock hold(registry.lock);
    const auto it = registry.plans.find(plan_id);
    if (it == registry.plans.end()) return false;
    removed = std::move(it->second);
    registry.plans.erase(it);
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
        plan_id = *id;
        return {};
    } catch (const std::bad_alloc&) {
        return Status::exhausted("out of memory for a lockstep LU plan");
    }
}

Status solve_with_lockstep_plan(uint64_t plan_id, size_t count, size_t size, size_t nnz,
                                const double* values, const double* rhs, double* solutions,
                                bool transposed) {
    try {
        const std::shared_ptr<const LockstepPlan> plan = lookup_lockstep_plan(plan_id);
        if (!plan) return Status::invalid("lockstep LU plan id " + std::to_string(plan_id) + " is unknown or freed");
        if (size != plan->size || nnz != plan->pattern_nnz) {
            return Status::invalid("lockstep LU plan " + std::to_string(plan_id) + " is for " +
                                   std::to_string(plan->size) + " unknowns and " +
                                   std::to_string(plan->pattern_nnz) + " pattern entries, not " +
                                   std::to_string(size) + " and " + std::to_string(nnz));
        }
        const CallArray arrays[] = {{"values", values, count, nnz},
                                    {"rhs", rhs, count, size},
                                    {"solutions", solutions, count, size}};
        Status checked = check_call_arrays("lockstep_solve", arrays);
        if (!checked.ok()) return checked;
        return lockstep_solve(*plan, count, values, rhs, solutions, transposed);
    } catch (const std::bad_alloc&) {
        return Status::exhausted("out of memory");
    }
}

}  // namespace corvel

// The process-wide registry of lockstep LU plans, by id, held as batch
// handles are (handles/handle_registry.h): a plan freed while a solve uses
// it lives on until that solve drops it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "common/status.h"
#include "linalg/lockstep_plan.h"

namespace corvel {

// Registers `plan` under the next plan id; nullopt once the ids are used up.
std::optional<uint64_t> register_lockstep_plan(LockstepPlan plan);

// The plan of an id, null for an unknown or freed one.
std::shared_ptr<const LockstepPlan> lookup_lockstep_plan(uint64_t plan_id);

// Removes a plan; false for an unknown or freed id.
bool remove_lockstep_plan(uint64_t plan_id);

// build_lockstep_plan, registered: `plan_id` is set on success. Running out
// of memory is a refusal too.
Status create_lockstep_plan(size_t size, size_t nnz, const int64_t* rows, const int64_t* cols,
                            const int64_t* pivot_rows, const int64_t* pivot_cols, uint64_t& plan_id);

// lockstep_solve with the plan of an id, the call's arrays checked first:
// `size` and `nnz` must be the plan's, and every array that holds values
// must be there (values count x nnz, rhs and solutions count x size, each
// element two doubles with `complex_numbers`).
Status solve_with_lockstep_plan(uint64_t plan_id, size_t count, size_t size, size_t nnz,
                                const double* values, const double* rhs, double* solutions,
                                bool transposed, bool complex_numbers = false);

// The same with a plan already looked up (a caller that checked its sizes
// against it first need not find it twice).
Status solve_with_lockstep_plan(const LockstepPlan& plan, size_t count, size_t size, size_t nnz,
                                const double* values, const double* rhs, double* solutions,
                                bool transposed, bool complex_numbers = false);

}  // namespace corvel

// Lockstep LU: plans of a sparse pattern and pivot order, and the solves of
// many matrices with one plan.
#include "common/diagnostics.h"
#include "corvel.h"
#include "linalg/lockstep_registry.h"

extern "C" {

CORVEL_API uint64_t corvel_lockstep_plan(size_t size, size_t nnz, const int64_t* rows,
                                         const int64_t* cols, const int64_t* pivot_rows,
                                         const int64_t* pivot_cols) noexcept {
    // Stays 0 unless create_lockstep_plan assigns an id, so a refusal that assigns none returns 0.
    uint64_t plan_id = 0;
    corvel::report_refusal(
        corvel::create_lockstep_plan(size, nnz, rows, cols, pivot_rows, pivot_cols, plan_id));
    return plan_id;
}

CORVEL_API void corvel_lockstep_free(uint64_t plan_id) noexcept {
    corvel::remove_lockstep_plan(plan_id);
}

CORVEL_API size_t corvel_lockstep_num_entries(uint64_t plan_id) noexcept {
    // The lookup result is kept in a local while its field is read. An id without a plan gives 0
    // entries and records no error here.
    const auto plan = corvel::lookup_lockstep_plan(plan_id);
    return plan ? plan->num_entries : 0;
}

CORVEL_API size_t corvel_lockstep_solve(uint64_t plan_id, size_t count, size_t size, size_t nnz,
                                        const double* values, const double* rhs, double* solutions,
                                        bool transposed) noexcept {
    const corvel::Status status = corvel::solve_with_lockstep_plan(plan_id, count, size, nnz, values,
                                                                   rhs, solutions, transposed);
    // Reported before the result is reduced to a number. The return is all or nothing: with count
    // 8 it is 8 on success and 0 on refusal, never a partial count. A count of 0 returns 0 either
    // way.
    corvel::report_refusal(status);
    return status.ok() ? count : 0;
}

}  // extern "C"

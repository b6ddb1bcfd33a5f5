// Factorising and solving many matrices of one plan (linalg/lockstep_plan.h)
// in lockstep: a few matrices at a time, the values of each L and U entry of
// those matrices side by side, so that every operation of the factorisation
// and of the triangular solves is one short vector operation over them.
#pragma once

#include <cstddef>

#include "common/status.h"
#include "linalg/lockstep_plan.h"

namespace corvel {

// Factorises each of `count` matrices with the plan's pivot order and solves
// it for its right-hand side (transposed: A^T x = b instead). values is count
// x plan.pattern_nnz (matrix m's values on the pattern at m * pattern_nnz),
// rhs and solutions count x plan.size, row-major; solutions must not overlap
// the inputs. There is no pivot search: a zero pivot gives infinities and
// NaNs in that matrix's solution, never in another's. Refused only when the
// call's own scratch memory cannot be had (nothing meaningful written then).
Status lockstep_solve(const LockstepPlan& plan, size_t count, const double* values,
                      const double* rhs, double* solutions, bool transposed);

}  // namespace corvel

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
// it for its right-hand side (transposed: A^T x = b instead, no conjugate).
// values is count x plan.pattern_nnz (matrix m's values on the pattern at m *
// pattern_nnz), rhs and solutions count x plan.size, row-major; solutions
// must not overlap the inputs. With `complex_numbers`, every element is a
// complex number, two doubles (real part first, as std::complex<double>).
// There is no pivot search: a zero pivot gives infinities and NaNs in that
// matrix's solution, never in another's. Refused only when the call's own
// scratch memory cannot be had (nothing meaningful written then).
Status lockstep_solve(const LockstepPlan& plan, size_t count, const double* values,
                      const double* rhs, double* solutions, bool transposed,
                      bool complex_numbers = false);

// Each thread keeps its scratch (the factors of a block of matrices) between
// solves. The scratch a complex solve with `plan` needs, in bytes: the most
// any solve with it needs.
size_t lockstep_scratch_need(const LockstepPlan& plan);

// The bytes beyond which a thread's scratch is released (an idle thread's
// at once, a busy one's at its next solve)
// (unless that solve needs more): the registry sets it to the need of the
// largest plan it holds, so that the scratch of freed plans does not stay.
void set_lockstep_scratch_bound(size_t bytes);

// The bytes of the calling thread's scratch.
size_t lockstep_thread_scratch_bytes();

// The bytes of every thread's scratch together.
size_t lockstep_scratch_bytes();

// The block solve is compiled for AVX2 and for the baseline instruction set;
// kBest runs the AVX2 one where the processor has it. Tests run both:
// choosing a kernel this build or processor lacks changes nothing and
// returns false.
enum class LockstepKernel { kBest, kBaseline, kAvx2 };
bool use_lockstep_kernel(LockstepKernel kernel);

}  // namespace corvel

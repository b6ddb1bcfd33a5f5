// The XLA FFI handler of the lockstep LU (core/linalg): every matrix of a
// call factorised with one plan's pivot order and solved for its own
// right-hand side.
//
// Operands: values (..., nnz) on the plan's pattern, rhs (..., n); result:
// solutions (..., n); all three F64, or all three C128. The leading axes (any number, the same in
// all three) count the matrices. Attributes: "plan" (uint64, the plan's id)
// and "transposed" (bool: solve A^T x = b).
#ifndef CORVEL_BINDINGS_LOCKSTEP_HANDLER_H
#define CORVEL_BINDINGS_LOCKSTEP_HANDLER_H

#include "xla/ffi/api/c_api.h"
#include "xla_handlers.h"

CORVEL_XLA_HANDLER XLA_FFI_Error* CorvelLockstepSolveCpu(XLA_FFI_CallFrame* call_frame);

#endif  // CORVEL_BINDINGS_LOCKSTEP_HANDLER_H

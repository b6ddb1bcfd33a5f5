// The four XLA FFI handlers through which jitted JAX code evaluates device
// batches on the CPU. Each takes an XLA call frame and returns null on success
// or an XLA FFI error. They are exported from the extension module with C
// linkage so that their addresses can be handed to JAX as custom-call targets
// (see module.cpp) and looked up by name by any other host.
//
// Operands and results, in order (all F64 unless stated):
//   OsdiEvalCpu                model_id U32, voltages, params, old_state
//                              -> currents, conductances, charges, capacitances, new_state
//   OsdiResidualEvalCpu        model_id U32, voltages, params, old_state
//                              -> currents, charges, new_state
//   OsdiEvalHandleCpu          handle_id U64, voltages, old_state
//                              -> currents, conductances, charges, capacitances, new_state
//   OsdiResidualEvalHandleCpu  handle_id U64, voltages, old_state
//                              -> currents, charges, new_state
//
// The compact variants take the same operands and return no dense rows
// (layouts in corvel.h; Jr and Jc are the model's resistive and reactive
// Jacobian pair counts, M the node mapping S32 D x N, status U32 D):
//   OsdiEvalCompactCpu                -> currents, resist_jacobian D x Jr, charges,
//                                        react_jacobian D x Jc, new_state, M, status
//   OsdiResidualEvalCompactCpu        -> currents, charges, new_state, M, status
//   OsdiEvalHandleCompactCpu          -> currents, resist_jacobian, charges,
//                                        react_jacobian, new_state, status
//   OsdiResidualEvalHandleCompactCpu  -> currents, charges, new_state, status
#ifndef CORVEL_BINDINGS_XLA_HANDLERS_H
#define CORVEL_BINDINGS_XLA_HANDLERS_H

#include "xla/ffi/api/c_api.h"

#define CORVEL_XLA_HANDLER extern "C" __attribute__((visibility("default")))

CORVEL_XLA_HANDLER XLA_FFI_Error* OsdiEvalCpu(XLA_FFI_CallFrame* call_frame);
CORVEL_XLA_HANDLER XLA_FFI_Error* OsdiResidualEvalCpu(XLA_FFI_CallFrame* call_frame);
CORVEL_XLA_HANDLER XLA_FFI_Error* OsdiEvalHandleCpu(XLA_FFI_CallFrame* call_frame);
CORVEL_XLA_HANDLER XLA_FFI_Error* OsdiResidualEvalHandleCpu(XLA_FFI_CallFrame* call_frame);
CORVEL_XLA_HANDLER XLA_FFI_Error* OsdiEvalCompactCpu(XLA_FFI_CallFrame* call_frame);
CORVEL_XLA_HANDLER XLA_FFI_Error* OsdiResidualEvalCompactCpu(XLA_FFI_CallFrame* call_frame);
CORVEL_XLA_HANDLER XLA_FFI_Error* OsdiEvalHandleCompactCpu(XLA_FFI_CallFrame* call_frame);
CORVEL_XLA_HANDLER XLA_FFI_Error* OsdiResidualEvalHandleCompactCpu(XLA_FFI_CallFrame* call_frame);
// Operating-point evaluation: the full outputs, then opvars D x k (F64) and
// status D (U32, the flags eval returned), for a U32 vector of k operating-point
// variable ids given after the model or handle id.
//   OsdiOpvarEvalCpu        model_id U32, opvar_ids U32, voltages, params, old_state
//   OsdiOpvarEvalHandleCpu  handle_id U64, opvar_ids U32, voltages, old_state
CORVEL_XLA_HANDLER XLA_FFI_Error* OsdiOpvarEvalCpu(XLA_FFI_CallFrame* call_frame);
CORVEL_XLA_HANDLER XLA_FFI_Error* OsdiOpvarEvalHandleCpu(XLA_FFI_CallFrame* call_frame);

#endif  // CORVEL_BINDINGS_XLA_HANDLERS_H

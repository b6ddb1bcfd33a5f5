// The XLA FFI handlers through which jitted JAX code evaluates device batches
// on the CPU, one per row of the table of evaluation targets (eval_targets.h).
// Each takes an XLA call frame and returns null on success or an XLA FFI
// error. They are exported from the extension module with C linkage so that
// their addresses can be handed to JAX as custom-call targets (module.cpp)
// and looked up by name by any other host.
//
// Operands, in order: the id (model_id U32 vector of one, or handle ids U64),
// for the operating-point targets a U32 vector of k operating-point variable
// ids, for the noise targets an F64 vector of F frequencies (hertz), then voltages D x N, params D x P (model ids only) and old_state D x S
// (F64). Results, in order (F64 unless stated; Jr and Jc are the model's
// resistive and reactive Jacobian pair counts):
//   dense             currents D x N, conductances D x N x N, charges D x N,
//                     capacitances D x N x N, new_state D x S
//   residual          currents, charges, new_state
//   compact           currents, resist_jacobian D x Jr, charges,
//                     react_jacobian D x Jc, new_state,
//                     node_mapping S32 D x N (model ids only), status U32 D
//   residual_compact  currents, charges, new_state, node_mapping (model ids
//                     only), status
//   opvar             the dense results, opvars D x k, status U32 D
//   noise             densities D x F x S (S: the model's noise sources), and
//                     nothing else
//
// Evaluation options are attributes (eval_targets.h): "limiting" (0, 1, 2)
// appends the results limit_rhs_resist and limit_rhs_react, D x N each;
// "time" = 1 appends an operand time (F64, D), and "temperature" = 1 (model
// ids only) an operand temperature (F64 kelvin, D), in that order after
// old_state. old_state is the devices' previous state, new_state receives
// their next one.
//
// The handle targets take one or more handle ids. With one, the voltage rows
// are a positive multiple of its device count (row r evaluates device r mod
// count: several sets of voltages for one batch). With several, the rows are
// the handles' devices one after the other, each handle's block exactly its
// device count.
#ifndef CORVEL_BINDINGS_XLA_HANDLERS_H
#define CORVEL_BINDINGS_XLA_HANDLERS_H

#include "eval_targets.h"
#include "xla/ffi/api/c_api.h"

#define CORVEL_XLA_HANDLER extern "C" __attribute__((visibility("default")))

#define CORVEL_DECLARE_HANDLER(symbol, name, ids, outputs) \
    CORVEL_XLA_HANDLER XLA_FFI_Error* symbol(XLA_FFI_CallFrame* call_frame);
CORVEL_EVAL_TARGETS(CORVEL_DECLARE_HANDLER)
#undef CORVEL_DECLARE_HANDLER

#endif  // CORVEL_BINDINGS_XLA_HANDLERS_H

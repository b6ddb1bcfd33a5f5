// The XLA FFI handlers through which jitted JAX code evaluates device batches
// on the CPU, one per row of the table of evaluation targets (eval_targets.h).
// Each takes an XLA call frame and returns null on success or an XLA FFI
// error. They are exported from the extension module with C linkage so that
// their addresses can be handed to JAX as custom-call targets (module.cpp)
// and looked up by name by any other host.
//
// Each handler's operands and results, in order, and the options it takes
// are those of its row of the table (operand_slots, result_slots and
// takes_option in eval_targets.h): corvel.eval_targets() describes them, and
// the custom-calls page of the documentation shows them as a table built
// from that description. old_state is the devices' previous state,
// new_state receives their next one.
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

// Handle evaluation, in the status-returning form that the C entry points
// and the XLA handlers share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/status.h"
#include "eval/call_outputs.h"

namespace corvel {

// One handle call: num_rows rows, row r evaluating device r mod the handle's
// device count (see corvel.h).
struct HandleRows {
    size_t num_rows;
    size_t num_nodes;  // the voltage row width: terminals and internal nodes
    size_t num_states;
    const double* voltages;
    CallOutputs out;
    EvalOptions options = {};  // old state, limiting, time (no temperatures)
};

// Evaluates the rows, or refuses the call without writing any output: an
// unknown (or freed) handle, a width other than the model's node count, a
// row count that is not a multiple of the handle's device count, or an
// array whose size does not fit in memory or that is null while it holds
// values (check_evaluation). Refusals name `caller`, the entry point the
// user called. A call with no rows writes nothing and succeeds, on
// a handle of any device count (0 included).
Status run_handle_eval(const char* caller, uint64_t handle_id, const HandleRows& call) noexcept;

}  // namespace corvel

// Handle evaluation, in the status-returning form that the C entry points
// and the XLA handlers share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/parallel_policy.h"
#include "common/status.h"
#include "eval/evaluation.h"
#include "handles/batch_handle.h"

namespace corvel {

// One handle call: num_rows rows, row r evaluating device r mod the handle's
// device count (see corvel.h). Its options take no temperatures: the
// handle's devices have theirs from setup.
using HandleRows = CallRows;

// Evaluates the rows, or refuses the call without writing any output: an
// unknown (or freed) handle, a width other than the model's node count, a
// row count that is not a multiple of the handle's device count, or an
// array whose size does not fit in memory or that is null while it holds
// values (check_evaluation). Refusals name `caller`, the entry point the
// user called. A call with no rows writes nothing and succeeds, on
// a handle of any device count (0 included). Reads TAVRI_PARALLEL_THRESHOLD
// once.
Status run_handle_eval(const char* caller, uint64_t handle_id, const HandleRows& call) noexcept;
// The same for a handle the caller has looked up already and holds for the
// call, with its model (null when it is gone), decided by the caller's
// reading of the threshold.
Status run_handle_eval(const char* caller, const OsdiBatchHandle& handle, const LoadedOsdi* model,
                       const HandleRows& call, const ParallelPolicy& parallel) noexcept;

}  // namespace corvel

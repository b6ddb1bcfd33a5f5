// Batched direct evaluation, in the status-returning form that the C entry
// points and the XLA handlers share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/parallel_policy.h"
#include "common/status.h"
#include "eval/call_outputs.h"

namespace corvel {

// One direct call: row-major arrays, one row per device (see corvel.h).
struct DirectBatch {
    size_t num_devices;
    size_t num_nodes;  // the voltage row width: terminals and internal nodes
    size_t num_params;
    size_t num_states;
    const double* voltages;
    const double* params;
    CallOutputs out;
    EvalOptions options = {};  // old state, limiting, time, temperatures
};

// Evaluates the batch, or refuses it without writing any output: an unknown
// model id, a voltage width other than the model's node count, an array
// whose size does not fit in memory or that is null while it holds values
// (check_call, which also refuses the bad frequencies of a noise call), or
// memory for the call's own tables running out. `caller`
// names the entry point in the refusal text. Reads TAVRI_PARALLEL_THRESHOLD
// once.
Status run_direct_batch(const char* caller, uint32_t model_id, const DirectBatch& batch) noexcept;
// The same for a model the caller has looked up already (and holds for the
// call), decided by the caller's reading of the threshold: `model_id` is
// its id, named in diagnostics.
Status run_direct_batch(const char* caller, uint32_t model_id, const LoadedOsdi& model,
                        const DirectBatch& batch, const ParallelPolicy& parallel) noexcept;

}  // namespace corvel

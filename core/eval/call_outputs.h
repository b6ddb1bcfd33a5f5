// Where one batch call puts its results, and placing one row of them: shared
// by direct and handle evaluation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/call_arrays.h"
#include "common/status.h"
#include "eval/eval_kernel.h"
#include "eval/noise_read.h"
#include "eval/opvar_read.h"
#include "eval/sensitivities.h"
#include "osdi/loaded_osdi.h"

namespace corvel {

struct CallOutputs {
    BatchOutputs dense;      // when !is_compact; Jacobians null when residual_only
    CompactOutputs compact;  // when is_compact (carries its own status)
    bool is_compact;
    double* new_state;
    bool residual_only;
    const OpvarRequest* opvars;  // operating-point evaluation only, else null
    // Optional with dense outputs, one entry per row: the flags the model's
    // eval returned (CORVEL_EVAL_LIM, _FATAL, _FINISH, _STOP).
    uint32_t* dense_status;
    // Sensitivity evaluation only, else null: derivatives of each row's
    // currents and charges with respect to the requested parameters.
    const SensitivityRequest* sens;
    // Noise evaluation only, else null: then the call writes the densities
    // and nothing else (no dense or compact rows, no new_state).
    const NoiseRequest* noise;
};

CallOutputs dense_outputs(const BatchOutputs& dense, double* new_state, bool residual_only,
                          const OpvarRequest* opvars = nullptr, uint32_t* status = nullptr);
CallOutputs compact_outputs(const CompactOutputs& compact, double* new_state, bool residual_only);
CallOutputs noise_outputs(const NoiseRequest* noise);

// Checks the arrays a call of `rows` rows of the model reads and writes:
// voltages, every output it writes and new_state (num_states per row), plus
// `inputs` (direct evaluation's parameter rows). Refuses, naming `caller`,
// a size that does not fit or a missing array (check_call_arrays); the
// optional ones (node mapping, status) may be null. old_state is never read.
// A noise call checks voltages, frequencies and densities only, then the
// request's values (check_noise_request).
Status check_call(const char* caller, const LoadedOsdi& model, size_t rows, size_t num_states,
                  const double* voltages, const CallOutputs& out,
                  std::span<const CallArray> inputs = {});

// The model call for these outputs: operating-point evaluation asks the model
// to compute its variables, which it does only when asked; noise evaluation
// is a residual-only call that asks for noise (CALC_NOISE) in a noise
// analysis (ANALYSIS_NOISE beside the load's analysis bits).
ModelCall plan_output_call(const LoadedOsdi& model, const CallOutputs& out);

// After call_model for row `row`: the noise densities of a noise call (and
// nothing else); otherwise reads the operating-point variables when asked,
// then writes the row's compact values, or its dense rows.
void store_row(const ModelCall& call, const CallOutputs& out, const EvalBuffers& buffers,
               std::byte* model_data, std::byte* instance_data, std::span<const double> voltages,
               size_t row, uint32_t eval_flags);

}  // namespace corvel

// Where one batch call puts its results, and placing one row of them: shared
// by direct and handle evaluation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/call_arrays.h"
#include "corvel_constants.h"
#include "common/status.h"
#include "eval/eval_kernel.h"
#include "eval/output_sets.h"
#include "eval/noise_read.h"
#include "eval/opvar_read.h"
#include "eval/sensitivities.h"
#include "osdi/loaded_osdi.h"

namespace corvel {

// Voltage limiting of a call: off, on (the model limits its voltage steps
// against its previous state and gives its limit right-hand sides), or on
// for the first iteration of a solve (the limiters return starting values).
enum LimitMode : uint32_t {
    LIMIT_OFF = CORVEL_LIMIT_OFF,
    LIMIT_ON = CORVEL_LIMIT_ON,
    LIMIT_FIRST = CORVEL_LIMIT_FIRST,
};

// What a call gives the model besides voltages and parameters. The defaults
// (zero state, no limiting, time 0, the load temperature) evaluate exactly
// as a call without options does.
struct EvalOptions {
    uint32_t limiting = LIMIT_OFF;
    const double* old_state = nullptr;  // rows x num_states; null reads as zeros
    const double* time = nullptr;       // num_time values (seconds)
    size_t num_time = 0;                // 0 (time 0), 1 (every row) or one per row
    // Direct evaluation only (a handle's devices have theirs from setup):
    // kelvin, 0 values (the load temperature), 1 (every row) or one per row.
    const double* temperatures = nullptr;
    size_t num_temperatures = 0;

    double time_of(size_t row) const {
        const double* t = value_for_row(time, num_time, row);
        return t == nullptr ? 0.0 : *t;
    }
    const double* temperature_of(size_t row) const {
        return value_for_row(temperatures, num_temperatures, row);
    }
};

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
    // With limiting on, optional: per row num_nodes values, the resistive and
    // reactive limit right-hand sides by node (zeros without limiting).
    double* limit_rhs_resist = nullptr;
    double* limit_rhs_react = nullptr;
};

CallOutputs dense_outputs(const BatchOutputs& dense, double* new_state, bool residual_only,
                          const OpvarRequest* opvars = nullptr, uint32_t* status = nullptr);
CallOutputs compact_outputs(const CompactOutputs& compact, double* new_state, bool residual_only);
CallOutputs noise_outputs(const NoiseRequest* noise);
// Dense (or residual) outputs plus the derivatives `sens` asks for.
CallOutputs sens_outputs(const BatchOutputs& dense, double* new_state, bool residual_only,
                         const SensitivityRequest* sens);


// Every buffer an output set may write; a set uses those it writes and
// ignores the rest.
struct OutputBuffers {
    double* currents = nullptr;
    double* conductances = nullptr;
    double* charges = nullptr;
    double* capacitances = nullptr;
    double* resist_jacobian = nullptr;
    double* react_jacobian = nullptr;
    double* new_state = nullptr;
    int32_t* node_mapping = nullptr;
    uint32_t* status = nullptr;
    double* limit_rhs_resist = nullptr;
    double* limit_rhs_react = nullptr;
};

// The requests of the output sets that take one; each set reads its own.
struct OutputRequests {
    const OpvarRequest* opvars = nullptr;
    const SensitivityRequest* sens = nullptr;
    const NoiseRequest* noise = nullptr;
};

// The output record of output set `kind` writing into `buffers`; false for
// a number that is no output set.
bool outputs_for(uint32_t kind, const OutputBuffers& buffers, const OutputRequests& requests,
                 CallOutputs& out);

// Checks the arrays a call of `rows` rows of the model reads and writes:
// voltages, every output it writes and new_state (num_states per row), plus
// `inputs` (direct evaluation's parameter rows). Refuses, naming `caller`,
// a size that does not fit or a missing array (check_call_arrays); the
// optional ones (node mapping, status) may be null. old_state is never read.
// A noise call checks voltages, frequencies and densities only, then the
// request's values (check_noise_request).
// With options, also refuses a limiting mode other than the three, counts
// of time or temperature values other than 0, 1 or one per row, and
// temperatures that are not finite and positive (or any, unless `direct`).
Status check_call(const char* caller, const LoadedOsdi& model, size_t rows, size_t num_states,
                  const double* voltages, const CallOutputs& out,
                  std::span<const CallArray> inputs = {}, const EvalOptions& options = {},
                  bool direct = true);

// What every evaluation does before it writes anything, direct or through a
// handle: check_call, then the operating-point and sensitivity id lists
// (read only once their sizes are known to fit). Refusals name `caller`,
// the entry point the user called.
Status check_evaluation(const char* caller, const LoadedOsdi& model, size_t rows,
                        size_t num_states, const double* voltages, const CallOutputs& out,
                        std::span<const CallArray> inputs, const EvalOptions& options, bool direct);

// A noise call with nothing to evaluate (no sources or no frequencies):
// the call succeeds without evaluating or writing anything.
bool writes_nothing(const LoadedOsdi& model, const CallOutputs& out);

// Zeroes the call's new_state rows: written once nothing can refuse the call.
void zero_new_state(const CallOutputs& out, size_t rows, size_t num_states);

// Debug builds: notes the digest of the model blocks a call shares between
// its devices at construction and reports, naming `caller` and the model,
// when they differ at destruction (a model that writes its shared model
// data). Release builds do nothing.
class SharedBlocksWatch {
public:
    SharedBlocksWatch(const char* caller, uint32_t model_id, std::span<const std::byte> blocks);
    ~SharedBlocksWatch();
    SharedBlocksWatch(const SharedBlocksWatch&) = delete;
    SharedBlocksWatch& operator=(const SharedBlocksWatch&) = delete;

private:
    [[maybe_unused]] const char* caller_;
    [[maybe_unused]] uint32_t model_id_;
    [[maybe_unused]] std::span<const std::byte> blocks_;
    [[maybe_unused]] uint64_t before_ = 0;
};

// The model call for these outputs: operating-point evaluation asks the model
// to compute its variables, which it does only when asked; noise evaluation
// is a residual-only call that asks for noise (CALC_NOISE) in a noise
// analysis (ANALYSIS_NOISE beside the load's analysis bits); limiting sets its
// flags; num_states is the caller's state row width.
ModelCall plan_output_call(const LoadedOsdi& model, const CallOutputs& out,
                           const EvalOptions& options = {}, size_t num_states = 0);

// Row `row`'s inputs from the options.
RowInputs row_inputs(const ModelCall& call, const EvalOptions& options, size_t row);

// After call_model for row `row`: the noise densities of a noise call (and
// nothing else); otherwise reads the operating-point variables when asked,
// then writes the row's compact values, or its dense rows, its new state and
// its limit right-hand sides.
void store_row(const ModelCall& call, const CallOutputs& out, const EvalBuffers& buffers,
               std::byte* model_data, std::byte* instance_data, std::span<const double> voltages,
               size_t row, uint32_t eval_flags);

}  // namespace corvel

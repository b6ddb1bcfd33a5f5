// Evaluation with options: one direct and one handle entry point for every
// output set, mapping the caller's output record to the core's.
#include <string>

#include "common/diagnostics.h"
#include "corvel.h"
#include "eval/call_outputs.h"
#include "eval/direct_batch.h"
#include "eval/opvar_read.h"
#include "handles/handle_eval.h"

namespace {

// The core's output record for `output_set`, or false for a set the C
// interface does not offer (sensitivities and noise have entry points of
// their own).
bool call_outputs(uint32_t output_set, const CorvelEvalOutputs& o, bool direct,
                  corvel::OpvarRequest& request, corvel::CallOutputs& out) {
    // The sets are compared by number, so any set numbered above CORVEL_OUTPUTS_OPVAR is refused
    // here, before request or out is touched.
    if (output_set > CORVEL_OUTPUTS_OPVAR) return false;
    // Filled whatever the output set. The caller owns request because its address is passed on
    // below and must outlive this function.
    request = {o.opvar_ids, o.num_opvar_ids, o.opvars, o.status};
    // Positional, and ordered differently from a plain list of results: the two dense Jacobians
    // come before the compact ones. A handle evaluation drops the caller's node_mapping, since a
    // handle's mapping is read through osdi_handle_node_mapping_ffi instead.
    const corvel::OutputBuffers buffers{
        o.currents, o.conductances, o.charges, o.capacitances, o.resist_jacobian,
        o.react_jacobian, o.new_state, direct ? o.node_mapping : nullptr, o.status,
        o.limit_rhs_resist, o.limit_rhs_react};
    return corvel::outputs_for(output_set, buffers, {.opvars = &request}, out);
}

// Null options mean the defaults, with old_state still set. Otherwise each field is copied as
// given, unchecked, and the time and temperature arrays are borrowed, so they must live through
// the evaluation.
corvel::EvalOptions eval_options(const CorvelEvalOptions* options, const double* old_state) {
    corvel::EvalOptions core{.old_state = old_state};
    if (options != nullptr) {
        core.limiting = options->limiting;
        core.time = options->time;
        core.num_time = options->num_time;
        core.temperatures = options->temperatures;
        core.num_temperatures = options->num_temperatures;
    }
    return core;
}

corvel::Status unknown_output_set(const char* caller, uint32_t output_set) {
    return corvel::Status::invalid(std::string(caller) + ": unknown output set " +
                                   std::to_string(output_set));
}

}  // namespace

extern "C" {

CORVEL_API int corvel_eval_model(uint32_t model_id, uint32_t output_set, size_t num_devices,
                                 size_t num_nodes, size_t num_params, size_t num_states,
                                 const double* voltages, const double* params,
                                 const double* old_state, const CorvelEvalOutputs* outputs,
                                 const CorvelEvalOptions* options) noexcept {
    constexpr const char* kCaller = "corvel_eval_model";
    // Checked first because call_outputs takes the record by reference. Options need no such
    // check, as eval_options accepts null.
    if (outputs == nullptr) {
        return corvel::report_refusal(
            corvel::Status::invalid(std::string(kCaller) + ": outputs is NULL"));
    }
    // Both records live in this frame until run_direct_batch returns, because out may point to
    // request.
    corvel::OpvarRequest request;
    corvel::CallOutputs out{};
    if (!call_outputs(output_set, *outputs, true, request, out)) {
        return corvel::report_refusal(unknown_output_set(kCaller, output_set));
    }
    return corvel::report_refusal(corvel::run_direct_batch(
        kCaller, model_id,
        {num_devices, num_nodes, num_params, num_states, voltages, params, out,
         eval_options(options, old_state)}));
}

// Takes no parameter values or parameter count: those were given when the handle was set up.
// Otherwise it runs the same steps as corvel_eval_model, ending in run_handle_eval.
CORVEL_API int corvel_eval_handle(uint64_t handle_id, uint32_t output_set, size_t num_devices,
                                  size_t num_nodes, size_t num_states, const double* voltages,
                                  const double* old_state, const CorvelEvalOutputs* outputs,
                                  const CorvelEvalOptions* options) noexcept {
    constexpr const char* kCaller = "corvel_eval_handle";
    if (outputs == nullptr) {
        return corvel::report_refusal(
            corvel::Status::invalid(std::string(kCaller) + ": outputs is NULL"));
    }
    corvel::OpvarRequest request;
    corvel::CallOutputs out{};
    // The false marks a handle evaluation, so a node_mapping buffer set by the caller is ignored
    // rather than filled.
    if (!call_outputs(output_set, *outputs, false, request, out)) {
        return corvel::report_refusal(unknown_output_set(kCaller, output_set));
    }
    return corvel::report_refusal(corvel::run_handle_eval(
        kCaller, handle_id, {num_devices, num_nodes, num_states, voltages, out,
                    eval_options(options, old_state)}));
}

}  // extern "C"

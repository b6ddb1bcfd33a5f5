// Direct batched evaluation: each entry point names its outputs and hands the
// batch to run_direct_batch, recording a refusal as the last-error text.
#include "common/diagnostics.h"
#include "corvel.h"
#include "eval/call_outputs.h"
#include "eval/direct_batch.h"
#include "eval/eval_kernel.h"
#include "eval/noise_read.h"
#include "eval/opvar_read.h"


extern "C" {

// Returns nothing, so a caller learns of a refusal from the last-error text, which
// get_last_osdi_error reads. The label handed to run_direct_batch is the function's name without
// the _ffi suffix, and the other entry points here follow the same pattern.
CORVEL_API void batched_osdi_eval_ffi(uint32_t model_id, size_t num_devices, size_t num_nodes,
                                      size_t num_params, size_t num_states,
                                      const double* voltages, const double* params,
                                      const double* old_state, double* currents,
                                      double* conductances, double* charges,
                                      double* capacitances, double* new_state) noexcept {
    // The braces fill the batch record by position: four counts, then voltages, params, the
    // outputs and the options. The counts share one type and so do the input arrays, so swapping
    // two of them still compiles. Only old_state is named in the options; limiting, time and
    // temperatures keep their defaults.
    corvel::report_refusal(corvel::run_direct_batch(
        "batched_osdi_eval", model_id,
        {num_devices, num_nodes, num_params, num_states, voltages, params,
         corvel::dense_outputs({currents, conductances, charges, capacitances}, new_state,
                               false),
         {.old_state = old_state}}));
}

// Evaluates without Jacobians. It goes through the same dense_outputs call as the full evaluation,
// so the two differ only in the null buffers and the final flag.
CORVEL_API void batched_osdi_residual_eval_ffi(uint32_t model_id, size_t num_devices,
                                               size_t num_nodes, size_t num_params,
                                               size_t num_states, const double* voltages,
                                               const double* params,
                                               const double* old_state,
                                               double* currents, double* charges,
                                               double* new_state) noexcept {
    // The four slots are currents, conductances, charges, capacitances, so the nulls must stand
    // second and fourth: {currents, charges, nullptr, nullptr} would compile and put the charges
    // in the conductance slot. The flag after new_state is true in the entry points without
    // Jacobian buffers and false in those with them, and has to change together with the nulls.
    corvel::report_refusal(corvel::run_direct_batch(
        "batched_osdi_residual_eval", model_id,
        {num_devices, num_nodes, num_params, num_states, voltages, params,
         corvel::dense_outputs({currents, nullptr, charges, nullptr}, new_state, true),
         {.old_state = old_state}}));
}

// Takes one buffer for the resistive and one for the reactive Jacobian in place of full
// conductance and capacitance matrices, and adds the node mapping and a status buffer.
CORVEL_API void batched_osdi_eval_compact_ffi(
    uint32_t model_id, size_t num_devices, size_t num_nodes, size_t num_params, size_t num_states,
    const double* voltages, const double* params, const double* old_state,
    double* currents, double* resist_jacobian, double* charges, double* react_jacobian,
    double* new_state, int32_t* node_mapping, uint32_t* status) noexcept {
    // The order here is not that of the parameter list: new_state comes before node_mapping and
    // status in the signature, but is passed after the braced group that holds them.
    corvel::report_refusal(corvel::run_direct_batch(
        "batched_osdi_eval_compact", model_id,
        {num_devices, num_nodes, num_params, num_states, voltages, params,
         corvel::compact_outputs(
             {currents, resist_jacobian, charges, react_jacobian, node_mapping, status}, new_state,
             false),
         {.old_state = old_state}}));
}

// The compact form without Jacobians. Node mapping and status are still handed over; only the two
// Jacobian slots are null, and the flag is true to match.
CORVEL_API void batched_osdi_residual_eval_compact_ffi(
    uint32_t model_id, size_t num_devices, size_t num_nodes, size_t num_params, size_t num_states,
    const double* voltages, const double* params, const double* old_state,
    double* currents, double* charges, double* new_state, int32_t* node_mapping,
    uint32_t* status) noexcept {
    corvel::report_refusal(corvel::run_direct_batch(
        "batched_osdi_residual_eval_compact", model_id,
        {num_devices, num_nodes, num_params, num_states, voltages, params,
         corvel::compact_outputs({currents, nullptr, charges, nullptr, node_mapping, status},
                                 new_state, true),
         {.old_state = old_state}}));
}

// A dense evaluation that also reads the operating-point variables listed in opvar_ids. The dense
// buffers are passed as in batched_osdi_eval_ffi, with the request added as a last argument.
CORVEL_API void batched_osdi_opvar_eval_ffi(
    uint32_t model_id, size_t num_devices, size_t num_nodes, size_t num_params, size_t num_states,
    const double* voltages, const double* params, const double* old_state,
    const uint32_t* opvar_ids, size_t num_opvar_ids, double* currents, double* conductances,
    double* charges, double* capacitances, double* new_state, double* opvars,
    uint32_t* status) noexcept {
    // The request only borrows the caller's arrays. Both opvars and status travel in it, because
    // the four dense buffers have no place for a status.
    const corvel::OpvarRequest request{opvar_ids, num_opvar_ids, opvars, status};
    // The outputs are given the address of request, a local of this function, so the evaluation
    // has to be finished with it when run_direct_batch returns. Work that outlived the call would
    // read a dead stack object.
    corvel::report_refusal(corvel::run_direct_batch(
        "batched_osdi_opvar_eval", model_id,
        {num_devices, num_nodes, num_params, num_states, voltages, params,
         corvel::dense_outputs({currents, conductances, charges, capacitances}, new_state, false,
                               &request),
         {.old_state = old_state}}));
}

// A full evaluation that also writes sensitivities to the parameters in sens_param_ids, one buffer
// for the currents and one for the charges. The values and both Jacobians are produced in the same
// call.
CORVEL_API void batched_osdi_sens_eval_ffi(
    uint32_t model_id, size_t num_devices, size_t num_nodes, size_t num_params, size_t num_states,
    const double* voltages, const double* params, const double* old_state,
    const uint32_t* sens_param_ids, size_t num_sens_params, double* currents,
    double* conductances, double* charges, double* capacitances, double* new_state,
    double* current_sens, double* charge_sens) noexcept {
    // Filled by position: ids, their count, then the current and the charge buffer. The last two
    // have the same type, so exchanging them would compile and swap the results.
    const corvel::SensitivityRequest request{sens_param_ids, num_sens_params, current_sens,
                                             charge_sens};
    // Takes the address of request, which is why request is declared first and must stay in scope
    // until run_direct_batch has returned.
    const corvel::CallOutputs out = corvel::sens_outputs(
        {currents, conductances, charges, capacitances}, new_state, false, &request);
    corvel::report_refusal(corvel::run_direct_batch(
        "batched_osdi_sens_eval", model_id,
        {num_devices, num_nodes, num_params, num_states, voltages, params, out,
         {.old_state = old_state}}));
}

// Sensitivities without the ordinary Jacobians: the conductance and capacitance slots are null and
// the flag is true, yet both sensitivity buffers are still requested.
CORVEL_API void batched_osdi_residual_sens_eval_ffi(
    uint32_t model_id, size_t num_devices, size_t num_nodes, size_t num_params, size_t num_states,
    const double* voltages, const double* params, const double* old_state,
    const uint32_t* sens_param_ids, size_t num_sens_params, double* currents, double* charges,
    double* new_state, double* current_sens, double* charge_sens) noexcept {
    const corvel::SensitivityRequest request{sens_param_ids, num_sens_params, current_sens,
                                             charge_sens};
    const corvel::CallOutputs out = corvel::sens_outputs(
        {currents, nullptr, charges, nullptr}, new_state, true, &request);
    corvel::report_refusal(corvel::run_direct_batch(
        "batched_osdi_residual_sens_eval", model_id,
        {num_devices, num_nodes, num_params, num_states, voltages, params, out,
         {.old_state = old_state}}));
}

// The noise densities are the only output. There is no new_state parameter, so the caller gets no
// next state back from this call, though old_state still goes in as for the other evaluations.
CORVEL_API void batched_osdi_noise_eval_ffi(uint32_t model_id, size_t num_devices,
                                            size_t num_nodes, size_t num_params,
                                            size_t num_states, const double* voltages,
                                            const double* params,
                                            const double* old_state,
                                            const double* frequencies, size_t num_frequencies,
                                            double* densities) noexcept {
    // Frequencies and densities are both double arrays but play opposite parts: the first is read
    // and const, the second is written. The count between them belongs to the frequencies.
    const corvel::NoiseRequest request{frequencies, num_frequencies, densities};
    corvel::report_refusal(corvel::run_direct_batch(
        "batched_osdi_noise_eval", model_id,
        {num_devices, num_nodes, num_params, num_states, voltages, params,
         corvel::noise_outputs(&request), {.old_state = old_state}}));
}

}  // extern "C"

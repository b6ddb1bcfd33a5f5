/*
 * Turns a caller's raw output pointers into one CallOutputs record, checks every array of a call,
 * plans the model call and places each row's results. outputs_for or a builder fills the record;
 * check_evaluation then vets it before anything is written, and zero_new_state clears the state
 * rows. plan_output_call turns the same record into model flags, so what is asked of the model and
 * what store_row later writes both follow from it. For each row, row_inputs supplies the time and
 * old state, and store_row runs after the model was called. Noise calls take a short path through
 * the checks and through store_row.
 */
#include "eval/call_outputs.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/diagnostics.h"
#include "eval/model_cards.h"

namespace corvel {

// The initializer is positional, so its order must follow the field order of CallOutputs; moving a
// field there would silently swap pointers or flags in the builders. The two limit pointers at the
// end are left out and keep their null defaults.
CallOutputs dense_outputs(const BatchOutputs& dense, double* new_state, bool residual_only,
                          const OpvarRequest* opvars, uint32_t* status) {
    return {dense, {}, false, new_state, residual_only, opvars, status, nullptr, nullptr};
}

// The dense status slot stays null because the compact record carries its own status pointer,
// which place_compact receives with the rest.
CallOutputs compact_outputs(const CompactOutputs& compact, double* new_state, bool residual_only) {
    return {{}, compact, true, new_state, residual_only, nullptr, nullptr, nullptr, nullptr};
}

// residual_only is true so that plan_output_call plans the call without Jacobians; the empty dense
// and compact records are never reached, as store_row returns after the densities.
CallOutputs noise_outputs(const NoiseRequest* noise) {
    return {{}, {}, false, nullptr, true, nullptr, nullptr, nullptr, noise};
}

// No status pointer is passed on, so dense_status stays null and store_row skips the flags for
// these calls.
CallOutputs sens_outputs(const BatchOutputs& dense, double* new_state, bool residual_only,
                         const SensitivityRequest* sens) {
    CallOutputs out = dense_outputs(dense, new_state, residual_only);
    out.sens = sens;
    return out;
}

// On an unknown kind, `out` is left as it was and false is returned, so a caller must test the
// result before using the record.
bool outputs_for(uint32_t kind, const OutputBuffers& o, const OutputRequests& requests,
                 CallOutputs& out) {
    const BatchOutputs dense{o.currents, o.conductances, o.charges, o.capacitances};
    // The Jacobian pointers are nulled even when the caller supplied them, so a residual set
    // ignores those buffers.
    const BatchOutputs residual{o.currents, nullptr, o.charges, nullptr};
    switch (static_cast<OutputKind>(kind)) {
        case OutputKind::dense: out = dense_outputs(dense, o.new_state, false); break;
        case OutputKind::residual: out = dense_outputs(residual, o.new_state, true); break;
        case OutputKind::compact:
            out = compact_outputs({o.currents, o.resist_jacobian, o.charges, o.react_jacobian,
                                   o.node_mapping, o.status},
                                  o.new_state, false);
            break;
        case OutputKind::residual_compact:
            out = compact_outputs({o.currents, nullptr, o.charges, nullptr, o.node_mapping, o.status},
                                  o.new_state, true);
            break;
        // The status of this set travels inside the opvar request, not in o.status, which is why
        // no status pointer is passed here.
        case OutputKind::opvar:
            out = dense_outputs(dense, o.new_state, false, requests.opvars);
            break;
        case OutputKind::sens: out = sens_outputs(dense, o.new_state, false, requests.sens); break;
        case OutputKind::residual_sens:
            out = sens_outputs(residual, o.new_state, true, requests.sens);
            break;
        // A noise call writes its densities and nothing else.
        case OutputKind::noise: out = noise_outputs(requests.noise); return true;
        default: return false;
    }
    // Shared by every set that breaks out of the switch. The noise case has already returned, so
    // its limit pointers stay null and check_call sees no limit arrays to check.
    out.limit_rhs_resist = o.limit_rhs_resist;
    out.limit_rhs_react = o.limit_rhs_react;
    return true;
}

// Works from cheap to dependent checks: first row count, modes and value counts, then all arrays
// gathered in one list and checked together, and last the values inside them. Nothing is read
// through a caller's pointer before check_call_arrays has accepted the list.
Status check_call(const char* caller, const LoadedOsdi& model, size_t rows, size_t num_states,
                  const double* voltages, const CallOutputs& out,
                  std::span<const CallArray> inputs, const EvalOptions& options, bool direct) {
    const size_t n = model.num_nodes;
    const bool jacobians = !out.residual_only;
    // Every row keeps a few bytes of bookkeeping, even when it has no values.
    if (!array_bytes(rows, 1, 1, sizeof(uint64_t))) {
        return Status::invalid(std::string(caller) + ": num_devices=" + std::to_string(rows) +
                               " is more rows than any array can hold");
    }
    // The mode is unsigned, so one upper bound covers all bad values; this relies on LIMIT_FIRST
    // staying the largest mode.
    if (options.limiting > LIMIT_FIRST) {
        return Status::invalid(std::string(caller) + ": limiting=" +
                               std::to_string(options.limiting) +
                               " is none of off (0), on (1) and first iteration (2)");
    }
    // For 5 rows the counts 0, 1 and 5 pass and 3 is refused. value_for_row depends on this, since
    // a count in between has no meaning per row.
    const auto count_fits = [&](size_t count) { return count <= 1 || count == rows; };
    if (!count_fits(options.num_time)) {
        return Status::invalid(std::string(caller) + ": " + std::to_string(options.num_time) +
                               " time values for " + std::to_string(rows) +
                               " rows: give 0, 1 or one per row");
    }
    // Comes before the count test so that a batch call gets this reason for any temperatures, even
    // a well-formed one per row.
    if (options.num_temperatures > 0 && !direct) {
        return Status::invalid(std::string(caller) +
                               ": a batch's devices have their temperatures from setup");
    }
    if (!count_fits(options.num_temperatures)) {
        return Status::invalid(std::string(caller) + ": " +
                               std::to_string(options.num_temperatures) + " temperatures for " +
                               std::to_string(rows) + " rows: give 0, 1 or one per row");
    }
    // Every target that takes temperatures takes the same ones; read only
    // once the arrays are checked.
    const auto check_temperatures = [&]() -> Status {
        for (size_t i = 0; i < options.num_temperatures; ++i) {
            const double t = options.temperatures[i];
            // Written as a negated conjunction so that NaN is refused too, along with infinities,
            // zero and negative values.
            if (!(std::isfinite(t) && t > 0.0)) {
                return Status::invalid(std::string(caller) + ": temperature " + std::to_string(t) +
                                       " must be finite and positive (kelvin)");
            }
        }
        return {};
    };
    CallArrays arrays;
    for (const CallArray& input : inputs) arrays.add(input);
    // The trailing true marks an array that may be null. A null old_state is allowed because the
    // model then starts from zeros.
    arrays.add({"old_state", options.old_state, rows, num_states, 1, sizeof(double), true});
    arrays.add({"time", options.time, 1, options.num_time});
    arrays.add({"temperatures", options.temperatures, 1, options.num_temperatures});
    arrays.add({"limit_rhs_resist", out.limit_rhs_resist, rows, n, 1, sizeof(double), true});
    arrays.add({"limit_rhs_react", out.limit_rhs_react, rows, n, 1, sizeof(double), true});
    arrays.add({"voltages", voltages, rows, n});
    // Returns before new_state and the dense or compact arrays are added, so a noise call is not
    // refused for leaving them null.
    if (out.noise != nullptr) {
        const NoiseRequest& q = *out.noise;
        arrays.add({"frequencies", q.frequencies, 1, q.num_frequencies});
        // The size is rows x frequencies x sources: 10 rows, 4 frequencies and 3 sources need 120
        // values.
        arrays.add({"densities", q.densities, rows, q.num_frequencies, model.noise_sources.size()});
        if (Status checked = check_call_arrays(caller, arrays.all()); !checked.ok()) return checked;
        if (Status checked = check_temperatures(); !checked.ok()) return checked;
        // Has to follow the array check, because it looks at the request's values. An empty string
        // means there is no objection.
        const std::string refusal = check_noise_request(model, q);
        if (!refusal.empty()) return Status::invalid(std::string(caller) + ": " + refusal);
        return {};
    }
    arrays.add({"new_state", out.new_state, rows, num_states});
    if (out.is_compact) {
        const CompactOutputs& c = out.compact;
        arrays.add({"currents", c.currents, rows, n});
        arrays.add({"charges", c.charges, rows, n});
        // A residual call has null Jacobian pointers; listing them here would refuse it for
        // missing arrays.
        if (jacobians) {
            // Compact Jacobians hold one value per entry pair of the model, not n x n. With 4
            // nodes and 7 resistive pairs a row takes 7 values, where the dense form takes 16.
            arrays.add({"resist_jacobian", c.resist_jacobian, rows, model.resist_jac_pairs.size()});
            arrays.add({"react_jacobian", c.react_jacobian, rows, model.react_jac_pairs.size()});
        }
        arrays.add({"node_mapping", c.node_mapping, rows, n, 1, sizeof(int32_t), true});
        arrays.add({"status", c.status, rows, 1, 1, sizeof(uint32_t), true});
    } else {
        const BatchOutputs& d = out.dense;
        arrays.add({"currents", d.currents, rows, n});
        arrays.add({"charges", d.charges, rows, n});
        if (jacobians) {
            arrays.add({"conductances", d.conductances, rows, n, n});
            arrays.add({"capacitances", d.capacitances, rows, n, n});
        }
        arrays.add({"status", out.dense_status, rows, 1, 1, sizeof(uint32_t), true});
    }
    if (out.opvars != nullptr) {
        const OpvarRequest& o = *out.opvars;
        arrays.add({"opvar_ids", o.ids, 1, o.count, 1, sizeof(uint32_t)});
        arrays.add({"opvars", o.values, rows, o.count});
        arrays.add({"status", o.status, rows, 1, 1, sizeof(uint32_t), true});
    }
    // Each row holds one block of n derivatives per requested parameter: 10 rows, 2 parameters and
    // 4 nodes make 80 values in each array.
    if (out.sens != nullptr) {
        const SensitivityRequest& r = *out.sens;
        arrays.add({"sens_param_ids", r.ids, 1, r.count, 1, sizeof(uint32_t)});
        arrays.add({"current_sens", r.currents, rows, r.count, n});
        arrays.add({"charge_sens", r.charges, rows, r.count, n});
    }
    if (Status checked = check_call_arrays(caller, arrays.all()); !checked.ok()) return checked;
    return check_temperatures();
}

Status check_evaluation(const char* caller, const LoadedOsdi& model, size_t rows,
                        size_t num_states, const double* voltages, const CallOutputs& out,
                        std::span<const CallArray> inputs, const EvalOptions& options, bool direct) {
    if (Status checked = check_call(caller, model, rows, num_states, voltages, out, inputs, options,
                                    direct);
        !checked.ok()) {
        return checked;
    }
    // The first refusal wins: sensitivity ids are looked at only if the opvar ids gave none.
    std::string refusal;
    if (out.opvars != nullptr) refusal = check_opvar_ids(model, *out.opvars);
    if (refusal.empty() && out.sens != nullptr) refusal = check_sensitivity_ids(model, *out.sens);
    if (!refusal.empty()) return Status::invalid(std::string(caller) + ": " + refusal);
    return {};
}

bool writes_nothing(const LoadedOsdi& model, const CallOutputs& out) {
    return out.noise != nullptr && noise_writes_nothing(model, *out.noise);
}

// The product cannot overflow once check_call has accepted new_state with the same rows and
// num_states, so call this only after the checks.
void zero_new_state(const CallOutputs& out, size_t rows, size_t num_states) {
    if (num_states > 0 && out.new_state != nullptr) std::fill_n(out.new_state, rows * num_states, 0.0);
}

// Keeps only a view of the blocks and the caller's name pointer, so both must outlive the watch.
SharedBlocksWatch::SharedBlocksWatch(const char* caller, uint32_t model_id,
                                     std::span<const std::byte> blocks)
    : caller_(caller), model_id_(model_id), blocks_(blocks) {
#ifndef NDEBUG
    before_ = model_blocks_digest(blocks_);
#endif
}

// The comparison happens here, so the watch must be destroyed after the last row is evaluated and
// while the blocks still exist. It only reports; the call's result is unchanged.
SharedBlocksWatch::~SharedBlocksWatch() {
#ifndef NDEBUG
    if (model_blocks_digest(blocks_) != before_) {
        write_diagnostic(std::string(caller_) + ": model " + std::to_string(model_id_) +
                         " wrote its shared model data during evaluation");
    }
#endif
}

ModelCall plan_output_call(const LoadedOsdi& model, const CallOutputs& out,
                           const EvalOptions& options, size_t num_states) {
    ModelCall call = plan_model_call(model, out.residual_only);
    if (out.opvars != nullptr) call.flags |= CALC_OP;
    if (out.noise != nullptr) call.flags |= CALC_NOISE | ANALYSIS_NOISE;
    // Both limit right-hand sides are requested from the model whenever limiting is on, while
    // call.limit_rhs is set only if the caller gave at least one array to receive them.
    // LIMIT_FIRST adds INIT_LIM on top of the flags of LIMIT_ON.
    if (options.limiting != LIMIT_OFF) {
        call.flags |= ENABLE_LIM | CALC_RESIST_LIM_RHS | CALC_REACT_LIM_RHS;
        if (options.limiting == LIMIT_FIRST) call.flags |= INIT_LIM;
        call.limit_rhs = out.limit_rhs_resist != nullptr || out.limit_rhs_react != nullptr;
    }
    // This is the caller's row width, which may differ from model.num_states; row_inputs and
    // store_row step through the state arrays with it.
    call.state_width = num_states;
    return call;
}

// With a state width of 3, row 2 starts at offset 6. A null pointer stands for a zero state, also
// when the width is 0.
RowInputs row_inputs(const ModelCall& call, const EvalOptions& options, size_t row) {
    return {options.time_of(row), options.old_state != nullptr && call.state_width > 0
                                      ? options.old_state + row * call.state_width
                                      : nullptr};
}

// Rows are addressed purely by index and each call writes only its own row's slots, with `buffers`
// and the two data blocks still holding what the model left for this row.
void store_row(const ModelCall& call, const CallOutputs& out, const EvalBuffers& buffers,
               std::byte* model_data, std::byte* instance_data, std::span<const double> voltages,
               size_t row, uint32_t eval_flags) {
    if (out.noise != nullptr) {
        read_noise(*call.model, model_data, instance_data, *out.noise, row);
        return;
    }
    if (out.opvars != nullptr) {
        read_opvars(*call.model, model_data, instance_data, *out.opvars, row, eval_flags);
    }
    if (out.is_compact) {
        place_compact(call, buffers, eval_flags, out.compact, row);
    } else {
        const DeviceRows rows = zeroed_rows(out.dense, row, voltages.size(), out.residual_only);
        scatter_dense(*call.model, buffers, voltages, out.residual_only, rows);
        if (out.dense_status != nullptr) out.dense_status[row] = eval_flags;
    }
    const LoadedOsdi& model = *call.model;
    // Copies no more than both sides hold. If the caller's rows are 5 wide and the model has 3
    // states, 3 are copied and the last 2 keep the zeros from zero_new_state.
    const size_t kept = std::min(call.state_width, model.num_states);
    if (kept > 0) {
        // The new state begins num_states entries into the buffer, hence the offset by the model's
        // count on the source side and by the caller's width on the target side.
        std::copy_n(buffers.state.data() + model.num_states, kept,
                    out.new_state + row * call.state_width);
    }
    const size_t n = model.num_nodes;
    // Without limiting the buffers hold nothing for this row, so a requested array is filled with
    // zeros rather than left with the caller's old contents.
    const auto limit_row = [&](double* rows, const std::vector<double>& values) {
        if (rows == nullptr) return;
        if (call.limit_rhs) {
            std::copy_n(values.data(), n, rows + row * n);
        } else {
            std::fill_n(rows + row * n, n, 0.0);
        }
    };
    limit_row(out.limit_rhs_resist, buffers.limit_rhs_resist);
    limit_row(out.limit_rhs_react, buffers.limit_rhs_react);
}

}  // namespace corvel

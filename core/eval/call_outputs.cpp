#include "eval/call_outputs.h"

#include <string>

namespace corvel {

CallOutputs dense_outputs(const BatchOutputs& dense, double* new_state, bool residual_only,
                          const OpvarRequest* opvars, uint32_t* status) {
    return {dense, {}, false, new_state, residual_only, opvars, status, nullptr, nullptr};
}

CallOutputs compact_outputs(const CompactOutputs& compact, double* new_state, bool residual_only) {
    return {{}, compact, true, new_state, residual_only, nullptr, nullptr, nullptr, nullptr};
}

CallOutputs noise_outputs(const NoiseRequest* noise) {
    return {{}, {}, false, nullptr, true, nullptr, nullptr, nullptr, noise};
}

Status check_call(const char* caller, const LoadedOsdi& model, size_t rows, size_t num_states,
                  const double* voltages, const CallOutputs& out,
                  std::span<const CallArray> inputs) {
    const size_t n = model.num_nodes;
    const bool jacobians = !out.residual_only;
    // Every row keeps a few bytes of bookkeeping, even when it has no values.
    if (!array_bytes(rows, 1, 1, sizeof(uint64_t))) {
        return Status::invalid(std::string(caller) + ": num_devices=" + std::to_string(rows) +
                               " is more rows than any array can hold");
    }
    CallArrays arrays;
    for (const CallArray& input : inputs) arrays.add(input);
    arrays.add({"voltages", voltages, rows, n});
    if (out.noise != nullptr) {
        const NoiseRequest& q = *out.noise;
        arrays.add({"frequencies", q.frequencies, 1, q.num_frequencies});
        arrays.add({"densities", q.densities, rows, q.num_frequencies, model.noise_sources.size()});
        if (Status checked = check_call_arrays(caller, arrays.all()); !checked.ok()) return checked;
        const std::string refusal = check_noise_request(model, q);
        if (!refusal.empty()) return Status::invalid(std::string(caller) + ": " + refusal);
        return {};
    }
    arrays.add({"new_state", out.new_state, rows, num_states});
    if (out.is_compact) {
        const CompactOutputs& c = out.compact;
        arrays.add({"currents", c.currents, rows, n});
        arrays.add({"charges", c.charges, rows, n});
        if (jacobians) {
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
    if (out.sens != nullptr) {
        const SensitivityRequest& r = *out.sens;
        arrays.add({"sens_param_ids", r.ids, 1, r.count, 1, sizeof(uint32_t)});
        arrays.add({"current_sens", r.currents, rows, r.count, n});
        arrays.add({"charge_sens", r.charges, rows, r.count, n});
    }
    return check_call_arrays(caller, arrays.all());
}

ModelCall plan_output_call(const LoadedOsdi& model, const CallOutputs& out) {
    ModelCall call = plan_model_call(model, out.residual_only);
    if (out.opvars != nullptr) call.flags |= CALC_OP;
    if (out.noise != nullptr) call.flags |= CALC_NOISE | ANALYSIS_NOISE;
    return call;
}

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
}

}  // namespace corvel

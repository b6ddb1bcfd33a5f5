#include "eval/call_outputs.h"

namespace corvel {

CallOutputs dense_outputs(const BatchOutputs& dense, double* new_state, bool residual_only,
                          const OpvarRequest* opvars, uint32_t* status) {
    return {dense, {}, false, new_state, residual_only, opvars, status};
}

CallOutputs compact_outputs(const CompactOutputs& compact, double* new_state, bool residual_only) {
    return {{}, compact, true, new_state, residual_only, nullptr, nullptr};
}

ModelCall plan_output_call(const LoadedOsdi& model, const CallOutputs& out) {
    ModelCall call = plan_model_call(model, out.residual_only);
    if (out.opvars != nullptr) call.flags |= CALC_OP;
    return call;
}

void store_row(const ModelCall& call, const CallOutputs& out, const EvalBuffers& buffers,
               std::byte* model_data, std::byte* instance_data, std::span<const double> voltages,
               size_t row, uint32_t eval_flags) {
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

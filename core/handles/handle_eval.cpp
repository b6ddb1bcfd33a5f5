// Evaluating a prepared batch: each row evaluates a scratch copy of its
// device's instance block with its card's model block in place, so the
// handle itself is never written.
#include <algorithm>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "common/diagnostics.h"
#include "common/parallel.h"
#include "eval/eval_kernel.h"
#include "eval/model_cards.h"
#include "eval/sensitivities.h"
#include "handles/handle_eval.h"
#include "handles/handle_registry.h"
#include "registry/registry.h"

namespace corvel {

Status run_handle_eval(const char* caller, uint64_t handle_id, const HandleRows& batch) noexcept {
    // Shared ownership of both records, each taken under a lock held for one
    // hash probe: a free of this handle while it is evaluated only drops the
    // registry's reference, and the blocks go when this call is done.
    const HandleLookup found_handle = lookup_handle(handle_id);
    if (found_handle.handle == nullptr) {
        return Status::invalid(std::string(caller) + ": unknown handle_id=" + std::to_string(handle_id));
    }
    const OsdiBatchHandle& handle = *found_handle.handle;
    const ModelLookup found_model = lookup_model(handle.model_id);
    if (found_model.model == nullptr) {
        return Status::invalid(std::string(caller) + ": model " + std::to_string(handle.model_id) +
                               " gone");
    }
    const LoadedOsdi& model = *found_model.model;
    const size_t rows = batch.num_rows;
    const size_t devices = handle.num_devices;
    if (rows == 0) return {};
    const size_t n = batch.num_nodes;
    if (n != model.num_nodes) {
        return Status::invalid(std::string(caller) + ": num_nodes=" + std::to_string(n) +
                               " must equal model.num_nodes=" + std::to_string(model.num_nodes));
    }
    if (devices == 0 || rows % devices != 0) {
        return Status::invalid(std::string(caller) + ": num_devices=" + std::to_string(rows) +
                               " must be a positive multiple of handle.num_devices=" +
                               std::to_string(devices));
    }
    const CallOutputs& out = batch.out;
    if (Status checked = check_evaluation(caller, model, rows, batch.num_states, batch.voltages, out,
                                          {}, batch.options, false);
        !checked.ok()) {
        return checked;
    }
    if (writes_nothing(model, out)) return {};
    const ParallelPolicy parallel = ParallelPolicy::from_environment();
    // Sensitivities set the stepped cards up per call: from each card's
    // first device's row, against the handle's own card blocks.
    SensitivityPlan sens;
    std::vector<size_t> first_device;
    if (out.sens != nullptr) {
        try {
            first_device.assign(handle.num_cards, devices);
            for (size_t d = devices; d-- > 0;) {
                first_device[handle.card_of_device.empty() ? 0 : handle.card_of_device[d]] = d;
            }
            sens.allocate(model, *out.sens, handle.num_cards);
        } catch (const std::bad_alloc&) {
            return Status::exhausted(std::string(caller) + ": out of memory");
        }
    }
    zero_new_state(out, rows, batch.num_states);
    sens.prepare_cards(handle.num_cards,
                       [&](size_t c) { return handle.param_row(first_device[c]); },
                       [&](size_t c) {
                           return const_cast<std::byte*>(handle.model_data.get() +
                                                         c * handle.model_stride);
                       },
                       parallel);
    const ModelCall call = plan_output_call(model, out, batch.options, batch.num_states);
    const auto evaluate = [&](size_t begin, size_t end) {
        EvalScratch& scratch = thread_scratch();
        size_buffers(call, scratch.buffers);
        scratch.instance_buf.resize(model.instance_size);
        SensitivityPlan::StepScratch* stepper =
            sens.active() ? &sens.scratch(call.state_width) : nullptr;
        std::vector<uint32_t> refused;  // the ids a device's setup reported, for its steps
        for (size_t r = begin; r < end; ++r) {
            const size_t d = r % devices;
            // The card's model block is used in place: models only read it.
            auto* model_data = const_cast<std::byte*>(handle.model_block(d));
            if (model.instance_size > 0) {
                std::memcpy(scratch.instance_buf.data(),
                            handle.instance_data.get() + d * model.instance_size,
                            model.instance_size);
            }
            read_node_mapping(model, scratch.instance_buf.data(), scratch.instance_buf.size(),
                              scratch.buffers);
            if (stepper != nullptr) {
                sens.read_instance_values(*stepper, handle.param_row(d), model_data,
                                          scratch.instance_buf.data());
            }
            const std::span<const double> voltages{batch.voltages + r * n, n};
            const uint32_t flags = call_model(call, model_data, scratch.instance_buf.data(), voltages,
                                              scratch.buffers, row_inputs(call, batch.options, r));
            store_row(call, out, scratch.buffers, model_data, scratch.instance_buf.data(), voltages,
                      r, flags);
            if (stepper != nullptr) {
                const size_t card = handle.card_of_device.empty() ? 0 : handle.card_of_device[d];
                refused.clear();
                const auto first = std::lower_bound(
                    handle.setup_errors.begin(), handle.setup_errors.end(), d,
                    [](const OsdiBatchHandle::SetupError& e, size_t device) { return e.device < device; });
                for (auto e = first; e != handle.setup_errors.end() && e->device == d; ++e) {
                    refused.push_back(e->param_id);
                }
                sens.differentiate(*stepper, handle.param_row(d), card, model_data, voltages,
                                   out.dense.currents + r * n, out.dense.charges + r * n, r,
                                   row_inputs(call, batch.options, r), handle.temperature_of(d),
                                   refused);
            }
        }
    };
    const SharedBlocksWatch watch(
        caller, handle.model_id, {handle.model_data.get(), handle.num_cards * handle.model_stride});
    for_each_chunk(rows, parallel(rows), evaluate);
    return {};
}

}  // namespace corvel

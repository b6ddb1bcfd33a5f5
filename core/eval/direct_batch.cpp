// Direct batched evaluation: every device is set up from its parameter row
// (each distinct model card once per call) and evaluated, on this thread or
// on the pool, into dense or compact rows.
#include <algorithm>
#include <new>
#include <vector>
#include <string>

#include "common/diagnostics.h"
#include "common/parallel.h"
#include "eval/device_setup.h"
#include "eval/direct_batch.h"
#include "eval/eval_kernel.h"
#include "eval/model_cards.h"
#include "eval/sensitivities.h"
#include "registry/registry.h"

namespace corvel {

Status run_direct_batch(const char* caller, uint32_t model_id, const DirectBatch& batch) noexcept {
    // Shared ownership of the record: no registry lock is held while the
    // devices are evaluated.
    const ModelLookup found = lookup_model(model_id);
    if (found.model == nullptr) {
        return Status::invalid(std::string(caller) + ": unknown model_id=" + std::to_string(model_id));
    }
    return run_direct_batch(caller, model_id, *found.model, batch);
}

Status run_direct_batch(const char* caller, uint32_t model_id, const LoadedOsdi& model,
                        const DirectBatch& batch) noexcept {
    const size_t n = batch.num_nodes;
    if (n != model.num_nodes) {
        return Status::invalid(std::string(caller) + ": num_nodes=" + std::to_string(n) +
                               " must equal model.num_nodes=" + std::to_string(model.num_nodes));
    }
    const CallOutputs& out = batch.out;
    const CallArray params{"params", batch.params, batch.num_devices, batch.num_params};
    if (Status checked = check_evaluation(caller, model, batch.num_devices, batch.num_states,
                                          batch.voltages, out, {&params, 1}, batch.options, true);
        !checked.ok()) {
        return checked;
    }
    if (const std::string refusal = integer_parameter_refusal(model, batch.params,
                                                              batch.num_devices, batch.num_params);
        !refusal.empty()) {
        return Status::invalid(std::string(caller) + ": " + refusal);
    }
    if (writes_nothing(model, out)) return {};
    const ParallelPolicy parallel = ParallelPolicy::from_environment();
    // Devices of one model card share one model block, set up once per call
    // and only read while the devices are set up and evaluated against it.
    const auto row = [&](size_t d) {
        return std::span<const double>{
            batch.num_params > 0 ? batch.params + d * batch.num_params : nullptr, batch.num_params};
    };
    ModelCards cards;
    SensitivityPlan sens;  // stays inactive unless the call asks for sensitivities
    std::vector<std::byte> card_blocks;
    // The parameter ids each card's model setup reported, usually none.
    std::vector<std::vector<uint32_t>> card_errors;
    const size_t stride = model_block_stride(model.model_size);
    try {
        cards = group_model_cards(model.settable_model_params, batch.params, batch.num_devices,
                                  batch.num_params, parallel(batch.num_devices));
        card_blocks.assign(cards.first_device.size() * stride, std::byte{0});
        card_errors.resize(cards.first_device.size());
        if (out.sens != nullptr) sens.allocate(model, *out.sens, cards.first_device.size());
    } catch (const std::bad_alloc&) {
        return Status::exhausted(std::string(caller) + ": out of memory");
    }
    // Written only once nothing can refuse the call any more.
    zero_new_state(out, batch.num_devices, batch.num_states);
    const auto card = [&](size_t c) {
        EvalScratch& scratch = thread_scratch();
        fill_zero(scratch.instance_buf, model.instance_size);
        std::vector<SetupError> errors;
        setup_model_block(model, row(cards.first_device[c]), card_blocks.data() + c * stride,
                          scratch.instance_buf.data(), &errors);
        for (const SetupError& e : errors) card_errors[c].push_back(e.param_id);
    };
    for_each_index(cards.first_device.size(), parallel(cards.first_device.size()), card);
    sens.prepare_cards(cards.first_device.size(), [&](size_t c) { return row(cards.first_device[c]); },
                       [&](size_t c) { return card_blocks.data() + c * stride; }, parallel);

    const ModelCall call = plan_output_call(model, out, batch.options, batch.num_states);
    const auto devices = [&](size_t begin, size_t end) {
        EvalScratch& scratch = thread_scratch();
        size_buffers(call, scratch.buffers);
        std::vector<SetupError> errors;  // allocates only when a model reports any
        std::vector<uint32_t> refused;  // the ids a device's setup reported, for its steps
        SensitivityPlan::StepScratch* stepper =
            sens.active() ? &sens.scratch(call.state_width) : nullptr;
        for (size_t d = begin; d < end; ++d) {
            std::byte* model_data = card_blocks.data() + cards.card_of_device[d] * stride;
            fill_zero(scratch.instance_buf, model.instance_size);
            errors.clear();
            setup_instance_block(model, row(d), model_data, scratch.instance_buf.data(),
                                 scratch.instance_buf.size(), scratch.node_classes, &errors,
                                 batch.options.temperature_of(d));
            read_node_mapping(model, scratch.instance_buf.data(), scratch.instance_buf.size(),
                              scratch.buffers);
            if (stepper != nullptr) {
                sens.read_instance_values(*stepper, row(d), model_data, scratch.instance_buf.data());
            }
            const std::span<const double> voltages{batch.voltages + d * n, n};
            uint32_t flags = call_model(call, model_data, scratch.instance_buf.data(), voltages,
                                        scratch.buffers, row_inputs(call, batch.options, d));
            const std::vector<uint32_t>& card_refused = card_errors[cards.card_of_device[d]];
            if (!errors.empty() || !card_refused.empty()) {
                flags |= STATUS_SETUP_ERROR;
            }
            store_row(call, out, scratch.buffers, model_data, scratch.instance_buf.data(), voltages,
                      d, flags);
            if (stepper != nullptr) {
                refused.assign(card_refused.begin(), card_refused.end());
                for (const SetupError& e : errors) refused.push_back(e.param_id);
                sens.differentiate(*stepper, row(d), cards.card_of_device[d], model_data, voltages,
                                   out.dense.currents + d * n, out.dense.charges + d * n, d,
                                   row_inputs(call, batch.options, d),
                                   batch.options.temperature_of(d), refused);
            }
        }
    };
    const SharedBlocksWatch watch(caller, model_id, card_blocks);
    for_each_chunk(batch.num_devices, parallel(batch.num_devices), devices);
    return {};
}

}  // namespace corvel

// The evaluation driver: checks a call, sets up what the source's devices
// need for it, then evaluates every row on this thread or on the pool into
// the call's outputs, with sensitivities where asked.
#include "eval/evaluation.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/diagnostics.h"
#include "common/parallel.h"
#include "eval/device_setup.h"
#include "eval/eval_kernel.h"
#include "eval/model_cards.h"
#include "eval/sensitivities.h"

namespace corvel {
namespace {

// The model blocks a call's rows read, one per card: a prepared source's, or
// blocks set up for this call from the first row of each card.
struct CallCards {
    std::byte* blocks = nullptr;
    size_t stride = 0;
    size_t count = 0;
    std::span<const uint32_t> card_of_device;  // empty when every device uses card 0
    std::vector<size_t> first_device;          // per card; filled when a stage needs it
    // Set up for this call only: the blocks, and the parameter ids each
    // card's model setup reported (usually none).
    ModelCards grouped;
    std::vector<std::byte> owned;
    std::vector<std::vector<uint32_t>> errors;

    size_t card_of(size_t device) const {
        return card_of_device.empty() ? 0 : card_of_device[device];
    }
    std::byte* block(size_t card) const { return blocks + card * stride; }
};

}  // namespace

Status run_evaluation(const char* caller, uint32_t model_id, const LoadedOsdi& model,
                      const DeviceSource& source, const CallRows& call,
                      const ParallelPolicy& parallel) noexcept {
    const size_t rows = call.num_rows;
    const size_t n = call.num_nodes;
    const size_t devices = source.num_devices;
    const PreparedDevices* prepared = source.prepared;
    if (n != model.num_nodes) {
        return Status::invalid(std::string(caller) + ": num_nodes=" + std::to_string(n) +
                               " must equal model.num_nodes=" + std::to_string(model.num_nodes));
    }
    // Only prepared devices repeat: a direct call has a device per row.
    if (rows > 0 && (devices == 0 || rows % devices != 0)) {
        return Status::invalid(std::string(caller) + ": num_devices=" + std::to_string(rows) +
                               " must be a positive multiple of handle.num_devices=" +
                               std::to_string(devices));
    }
    const CallOutputs& out = call.out;
    const CallArray params{"params", source.params, devices, source.num_params};
    const std::span<const CallArray> inputs =
        prepared == nullptr ? std::span<const CallArray>{&params, 1} : std::span<const CallArray>{};
    if (Status checked = check_evaluation(caller, model, rows, call.num_states, call.voltages, out,
                                          inputs, call.options, prepared == nullptr);
        !checked.ok()) {
        return checked;
    }
    // Prepared devices had their rows checked when they were set up.
    if (prepared == nullptr) {
        if (const std::string refusal =
                integer_parameter_refusal(model, source.params, devices, source.num_params);
            !refusal.empty()) {
            return Status::invalid(std::string(caller) + ": " + refusal);
        }
    }
    if (writes_nothing(model, out)) return {};

    const auto row = [&](size_t d) {
        return std::span<const double>{
            source.num_params > 0 ? source.params + d * source.num_params : nullptr,
            source.num_params};
    };
    const auto temperature_of = [&](size_t d) {
        return value_for_row(source.temperatures, source.num_temperatures, d);
    };
    CallCards cards;
    SensitivityPlan sens;  // stays inactive unless the call asks for sensitivities
    try {
        if (prepared != nullptr) {
            // Used in place: models only read their model blocks (which
            // the watch below checks in debug builds).
            cards.blocks = const_cast<std::byte*>(prepared->model_data);
            cards.stride = prepared->model_stride;
            cards.count = prepared->num_cards;
            cards.card_of_device = prepared->card_of_device;
            // Sensitivities set the stepped cards up from each card's first
            // device's row, against the prepared card blocks.
            if (out.sens != nullptr) {
                cards.first_device.assign(cards.count, devices);
                for (size_t d = devices; d-- > 0;) cards.first_device[cards.card_of(d)] = d;
            }
        } else {
            // Devices of one model card share one model block, set up once
            // per call and only read while the devices are set up and
            // evaluated against it.
            cards.grouped = group_model_cards(model.settable_model_params, source.params, devices,
                                              source.num_params, parallel(devices));
            cards.stride = model_block_stride(model.model_size);
            cards.count = cards.grouped.first_device.size();
            cards.owned.assign(cards.count * cards.stride, std::byte{0});
            cards.blocks = cards.owned.data();
            cards.card_of_device = cards.grouped.card_of_device;
            cards.first_device = std::move(cards.grouped.first_device);
            cards.errors.resize(cards.count);
        }
        if (out.sens != nullptr) sens.allocate(model, *out.sens, cards.count);
    } catch (const std::bad_alloc&) {
        return Status::exhausted(std::string(caller) + ": out of memory");
    }
    // Written only once nothing can refuse the call any more.
    zero_new_state(out, rows, call.num_states);
    if (prepared == nullptr) {
        const auto card = [&](size_t c) {
            EvalScratch& scratch = thread_scratch();
            fill_zero(scratch.instance_buf, model.instance_size);
            std::vector<SetupError> errors;
            setup_model_block(model, row(cards.first_device[c]), cards.block(c),
                              scratch.instance_buf.data(), &errors);
            for (const SetupError& e : errors) cards.errors[c].push_back(e.param_id);
        };
        for_each_index(cards.count, parallel(cards.count), card);
    }
    sens.prepare_cards(cards.count, [&](size_t c) { return row(cards.first_device[c]); },
                       [&](size_t c) { return cards.block(c); }, parallel);

    const ModelCall model_call = plan_output_call(model, out, call.options, call.num_states);
    const auto evaluate = [&](size_t begin, size_t end) {
        EvalScratch& scratch = thread_scratch();
        size_buffers(model_call, scratch.buffers);
        if (prepared != nullptr) scratch.instance_buf.resize(model.instance_size);
        std::vector<SetupError> errors;  // allocates only when a model reports any
        std::vector<uint32_t> refused;   // the ids a device's setup reported, for its steps
        SensitivityPlan::StepScratch* stepper =
            sens.active() ? &sens.scratch(model_call.state_width) : nullptr;
        for (size_t r = begin; r < end; ++r) {
            const size_t d = r % devices;
            const size_t card = cards.card_of(d);
            std::byte* model_data = cards.block(card);
            if (prepared != nullptr) {
                if (model.instance_size > 0) {
                    std::memcpy(scratch.instance_buf.data(),
                                prepared->instance_data + d * model.instance_size,
                                model.instance_size);
                }
            } else {
                fill_zero(scratch.instance_buf, model.instance_size);
                errors.clear();
                setup_instance_block(model, row(d), model_data, scratch.instance_buf.data(),
                                     scratch.instance_buf.size(), scratch.node_classes, &errors,
                                     temperature_of(d));
            }
            read_node_mapping(model, scratch.instance_buf.data(), scratch.instance_buf.size(),
                              scratch.buffers);
            if (stepper != nullptr) {
                sens.read_instance_values(*stepper, row(d), model_data, scratch.instance_buf.data());
            }
            const std::span<const double> voltages{call.voltages + r * n, n};
            uint32_t flags = call_model(model_call, model_data, scratch.instance_buf.data(), voltages,
                                        scratch.buffers, row_inputs(model_call, call.options, r));
            if (prepared == nullptr && (!errors.empty() || !cards.errors[card].empty())) {
                flags |= STATUS_SETUP_ERROR;
            }
            store_row(model_call, out, scratch.buffers, model_data, scratch.instance_buf.data(),
                      voltages, r, flags);
            if (stepper == nullptr) continue;
            if (prepared != nullptr) {
                refused.clear();
                const auto first = std::lower_bound(
                    prepared->setup_errors.begin(), prepared->setup_errors.end(), d,
                    [](const DeviceSetupError& e, size_t device) { return e.device < device; });
                for (auto e = first; e != prepared->setup_errors.end() && e->device == d; ++e) {
                    refused.push_back(e->param_id);
                }
            } else {
                refused.assign(cards.errors[card].begin(), cards.errors[card].end());
                for (const SetupError& e : errors) refused.push_back(e.param_id);
            }
            sens.differentiate(*stepper, row(d), card, model_data, voltages,
                               out.dense.currents + r * n, out.dense.charges + r * n, r,
                               row_inputs(model_call, call.options, r), temperature_of(d), refused);
        }
    };
    const SharedBlocksWatch watch(caller, model_id, {cards.blocks, cards.count * cards.stride});
    for_each_chunk(rows, parallel(rows), evaluate);
    return {};
}

}  // namespace corvel

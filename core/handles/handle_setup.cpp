// Setting a batch of devices up once and registering it as a handle.
#include "handles/handle_setup.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "common/call_arrays.h"
#include "common/parallel.h"
#include "eval/device_setup.h"
#include "eval/eval_scratch.h"
#include "eval/model_cards.h"
#include "handles/handle_registry.h"
#include "registry/registry.h"

namespace corvel {
namespace {

bool multiply(size_t a, size_t b, size_t& product) { return !__builtin_mul_overflow(a, b, &product); }

// Lists every device's setup errors in device order: its card's model-setup
// errors, then its own instance-setup errors in the order the model gave them
// (pool workers appended those in any order).
void collect_setup_errors(const std::vector<std::vector<SetupError>>& card_errors,
                          std::vector<OsdiBatchHandle::SetupError> instance_errors,
                          OsdiBatchHandle& handle) {
    std::stable_sort(instance_errors.begin(), instance_errors.end(),
                     [](const auto& a, const auto& b) { return a.device < b.device; });
    bool any_card_errors = false;
    for (const auto& errors : card_errors) any_card_errors |= !errors.empty();
    if (!any_card_errors) {
        handle.setup_errors = std::move(instance_errors);
        return;
    }
    auto next = instance_errors.begin();
    for (uint64_t d = 0; d < handle.num_devices; ++d) {
        const size_t card = handle.card_of_device.empty() ? 0 : handle.card_of_device[d];
        for (const SetupError& e : card_errors[card]) handle.setup_errors.push_back({d, e.param_id, e.code});
        for (; next != instance_errors.end() && next->device == d; ++next) {
            handle.setup_errors.push_back(*next);
        }
    }
}

// Whether the sizes a setup takes from its arguments fit: the per-device
// card index, the parameter rows (in bytes as well: a row is read at
// params + d * num_params, which would wrap around the address space
// otherwise) and the instance blocks.
bool setup_sizes_fit(const LoadedOsdi& model, size_t num_devices, size_t num_params) {
    return array_bytes(num_devices, 1, 1, sizeof(uint32_t)) &&
           array_bytes(num_devices, num_params, 1, sizeof(double)) &&
           array_bytes(num_devices, model.instance_size, 1, 1);
}

// Sets every device up and returns the filled record; nullopt when memory
// runs out. The sizes fit (setup_sizes_fit).
std::optional<OsdiBatchHandle> prepare_devices(const LoadedOsdi& model, uint32_t model_id,
                                               size_t num_devices, size_t num_params,
                                               const double* params, const double* temperatures,
                                               size_t num_temperatures) {
    const ParallelPolicy parallel = ParallelPolicy::from_environment();
    size_t model_bytes = 0;
    ModelCards cards;
    std::optional<ZeroedBytes> model_data;
    const size_t stride = model_block_stride(model.model_size);
    std::optional<ZeroedBytes> instance_data = allocate_zeroed(num_devices * model.instance_size);
    if (instance_data) {
        // The card table is small beside the instance blocks just allocated.
        try {
            cards = group_model_cards(model.settable_model_params, params, num_devices, num_params,
                                      parallel(num_devices));
        } catch (const std::bad_alloc&) {
            instance_data.reset();
        }
    }
    if (instance_data && multiply(cards.first_device.size(), stride, model_bytes)) {
        model_data = allocate_zeroed(model_bytes);
    }
    if (!model_data || !instance_data) return std::nullopt;

    OsdiBatchHandle handle{std::move(*model_data), std::move(*instance_data), num_devices, model_id,
                           stride, cards.first_device.size(), {}, {}, {}, num_params, {}};
    try {
        handle.params.assign(params, params + num_devices * num_params);
        handle.temperatures.assign(temperatures, temperatures + num_temperatures);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    if (handle.num_cards > 1) handle.card_of_device = std::move(cards.card_of_device);
    const auto row = [&](size_t d) {
        return std::span<const double>{num_params > 0 ? params + d * num_params : nullptr,
                                       num_params};
    };
    // Each card's model block is set up once, in place (the blocks sit at a
    // cache-line stride, aligned for the model's doubles and pointers).
    std::vector<std::vector<SetupError>> card_errors(handle.num_cards);
    const auto card = [&](size_t c) {
        EvalScratch& scratch = thread_scratch();
        fill_zero(scratch.instance_buf, model.instance_size);
        setup_model_block(model, row(cards.first_device[c]), handle.model_data.get() + c * stride,
                          scratch.instance_buf.data(), &card_errors[c]);
    };
    for_each_index(handle.num_cards, parallel(handle.num_cards), card);
    // Each instance is set up in the thread's aligned scratch block against
    // its card's block and then copied to its place: instance blocks sit at
    // the model's own stride, which need not keep them aligned.
    // Errors are rare: the lock is taken only by a device that has some.
    std::mutex errors_lock;
    std::vector<OsdiBatchHandle::SetupError> instance_errors;
    const auto device = [&](size_t d) {
        EvalScratch& scratch = thread_scratch();
        fill_zero(scratch.instance_buf, model.instance_size);
        scratch.setup_errors.clear();
        setup_instance_block(model, row(d), const_cast<std::byte*>(handle.model_block(d)),
                             scratch.instance_buf.data(), scratch.instance_buf.size(),
                             scratch.node_classes, &scratch.setup_errors,
                             handle.temperature_of(d));
        if (!scratch.setup_errors.empty()) {
            const std::lock_guard hold(errors_lock);
            for (const SetupError& e : scratch.setup_errors) {
                instance_errors.push_back({d, e.param_id, e.code});
            }
        }
        if (model.instance_size > 0) {
            std::memcpy(handle.instance_data.get() + d * model.instance_size,
                        scratch.instance_buf.data(), model.instance_size);
        }
    };
    for_each_index(num_devices, parallel(num_devices), device);
    collect_setup_errors(card_errors, std::move(instance_errors), handle);
    return handle;
}

}  // namespace

Status setup_batch_handle(uint32_t model_id, size_t num_devices, size_t num_params,
                          const double* params, uint64_t& handle_id, const double* temperatures,
                          size_t num_temperatures) noexcept {
    handle_id = 0;
    std::optional<OsdiBatchHandle> handle;
    {
        const ModelLookup found = lookup_model(model_id);
        if (found.model == nullptr) {
            return Status::invalid("osdi_setup_batch: unknown model_id=" + std::to_string(model_id));
        }
        const LoadedOsdi& model = *found.model;
        if (!setup_sizes_fit(model, num_devices, num_params)) {
            return Status::invalid("osdi_setup_batch: cannot allocate " +
                                   std::to_string(num_devices) +
                                   " devices of model_id=" + std::to_string(model_id));
        }
        if (num_temperatures > 1 && num_temperatures != num_devices) {
            return Status::invalid("osdi_setup_batch: " + std::to_string(num_temperatures) +
                                   " temperatures for " + std::to_string(num_devices) +
                                   " devices: give 0, 1 or one per device");
        }
        const CallArray arrays[] = {{"params", params, num_devices, num_params},
                                    {"temperatures", temperatures, 1, num_temperatures}};
        if (Status checked = check_call_arrays("osdi_setup_batch", arrays); !checked.ok()) {
            return checked;
        }
        if (const std::string refusal =
                integer_parameter_refusal(model, params, num_devices, num_params);
            !refusal.empty()) {
            return Status::invalid("osdi_setup_batch: " + refusal);
        }
        for (size_t i = 0; i < num_temperatures; ++i) {
            if (!(std::isfinite(temperatures[i]) && temperatures[i] > 0.0)) {
                return Status::invalid("osdi_setup_batch: temperature " +
                                       std::to_string(temperatures[i]) +
                                       " must be finite and positive (kelvin)");
            }
        }
        handle = prepare_devices(model, model_id, num_devices, num_params, params, temperatures,
                                 num_temperatures);
    }
    if (!handle) {
        return Status::exhausted("osdi_setup_batch: cannot allocate " +
                                 std::to_string(num_devices) +
                                 " devices of model_id=" + std::to_string(model_id));
    }
    const std::optional<uint64_t> id = register_handle(std::move(*handle));
    if (!id) return Status::exhausted("osdi_setup_batch: no handle id left");
    handle_id = *id;
    return {};
}

}  // namespace corvel

// Direct batched evaluation: the devices are set up from their parameter
// rows on every call (run_evaluation).
#include "eval/direct_batch.h"

#include <string>

#include "eval/evaluation.h"
#include "registry/registry.h"

namespace corvel {

Status run_direct_batch(const char* caller, uint32_t model_id, const DirectBatch& batch) noexcept {
    // Shared ownership of the record: no registry lock is held while the
    // devices are evaluated.
    const ModelLookup found = lookup_model(model_id);
    if (found.model == nullptr) {
        return Status::invalid(std::string(caller) + ": unknown model_id=" + std::to_string(model_id));
    }
    return run_direct_batch(caller, model_id, *found.model, batch,
                            ParallelPolicy::from_environment());
}

Status run_direct_batch(const char* caller, uint32_t model_id, const LoadedOsdi& model,
                        const DirectBatch& batch, const ParallelPolicy& parallel) noexcept {
    const DeviceSource devices{batch.num_devices, batch.params, batch.num_params,
                               batch.options.temperatures, batch.options.num_temperatures};
    return run_evaluation(caller, model_id, model, devices,
                          {batch.num_devices, batch.num_nodes, batch.num_states, batch.voltages,
                           batch.out, batch.options},
                          parallel);
}

}  // namespace corvel

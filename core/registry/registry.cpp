/*
 * Keeps loaded models in one map keyed by ids from a process-wide counter: registration takes an
 * id before it holds the lock exclusively to insert, while lookups share the lock and so can probe
 * side by side.
 */
#include "registry/registry.h"

#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "common/process_wide.h"

namespace corvel {
namespace {

struct ModelRegistry {
    std::shared_mutex lock;
    std::unordered_map<uint32_t, std::shared_ptr<const LoadedOsdi>> models;
};

ModelRegistry& OSDI_REGISTRY() {
    static Immortal<ModelRegistry> registry;
    return *registry;
}

IdCounter<uint32_t>& NEXT_MODEL_ID() {
    static Immortal<IdCounter<uint32_t>> counter;
    return *counter;
}

}  // namespace

std::optional<uint32_t> register_model(std::unique_ptr<LoadedOsdi> model) {
    std::shared_ptr<const LoadedOsdi> record(std::move(model));
    // When no id is left, `record` is the sole owner, so returning destroys the model.
    const std::optional<uint32_t> id = take_id(NEXT_MODEL_ID());
    if (!id) return std::nullopt;
    ModelRegistry& registry = OSDI_REGISTRY();
    std::unique_lock hold(registry.lock);
    registry.models.emplace(*id, std::move(record));
    return id;
}

ModelLookup lookup_model(uint32_t model_id) {
    ModelRegistry& registry = OSDI_REGISTRY();
    std::shared_lock hold(registry.lock);
    const auto it = registry.models.find(model_id);
    if (it == registry.models.end()) return {};
    // The shared pointer is copied into the result before `hold` releases the lock.
    return {it->second};
}

}  // namespace corvel

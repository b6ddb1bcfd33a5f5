#include "handles/handle_registry.h"

#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "common/process_wide.h"

namespace corvel {
namespace {

struct HandleRegistry {
    std::shared_mutex lock;
    std::unordered_map<uint64_t, std::shared_ptr<const OsdiBatchHandle>> handles;
};

HandleRegistry& HANDLES() {
    static Immortal<HandleRegistry> registry;
    return *registry;
}

IdCounter<uint64_t>& NEXT_HANDLE_ID() {
    static Immortal<IdCounter<uint64_t>> counter;
    return *counter;
}

}  // namespace

std::optional<uint64_t> register_handle(OsdiBatchHandle handle) {
    // Allocated before any lock is taken; the insert itself is one probe.
    auto record = std::make_shared<const OsdiBatchHandle>(std::move(handle));
    const std::optional<uint64_t> id = take_id(NEXT_HANDLE_ID());
    if (!id) return std::nullopt;
    HandleRegistry& registry = HANDLES();
    std::unique_lock hold(registry.lock);
    registry.handles.emplace(*id, std::move(record));
    return id;
}

HandleLookup lookup_handle(uint64_t handle_id) {
    HandleRegistry& registry = HANDLES();
    std::shared_lock hold(registry.lock);
    const auto it = registry.handles.find(handle_id);
    if (it == registry.handles.end()) return {};
    return {it->second};
}

std::shared_ptr<const OsdiBatchHandle> remove_handle(uint64_t handle_id) {
    HandleRegistry& registry = HANDLES();
    std::shared_ptr<const OsdiBatchHandle> removed;
    std::unique_lock hold(registry.lock);
    const auto it = registry.handles.find(handle_id);
    if (it == registry.handles.end()) return removed;
    removed = std::move(it->second);
    registry.handles.erase(it);
    return removed;
}

}  // namespace corvel

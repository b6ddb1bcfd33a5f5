#include "registry/registry.h"

#include <dlfcn.h>
#include <new>
#include <utility>

namespace corvel {
namespace {

// Constructed on first use (thread-safe), never destroyed: exit-time
// destructors would close model libraries under threads still evaluating.
template <class T>
T& immortal() {
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* instance = ::new (storage) T();
    return *instance;
}

template <class Id>
std::optional<Id> take_id(IdCounter<Id>& counter) {
    std::unique_lock hold(counter.lock);
    const Id id = counter.next;
    if (id == 0) return std::nullopt;
    counter.next = id + 1;  // wraps to 0: exhausted
    return id;
}

}  // namespace

std::mutex& loader_mutex() { return immortal<std::mutex>(); }

void LibraryCloser::operator()(void* library) const noexcept {
    if (library == nullptr) return;
    const std::lock_guard hold(loader_mutex());
    dlclose(library);
}

std::optional<ZeroedBytes> allocate_zeroed(size_t size) {
    if (size == 0) return ZeroedBytes();
    void* memory = std::calloc(size, 1);
    if (memory == nullptr) return std::nullopt;
    return ZeroedBytes(static_cast<std::byte*>(memory));
}

ModelRegistry& OSDI_REGISTRY() { return immortal<ModelRegistry>(); }
HandleRegistry& HANDLES() { return immortal<HandleRegistry>(); }
IdCounter<uint32_t>& NEXT_MODEL_ID() { return immortal<IdCounter<uint32_t>>(); }
IdCounter<uint64_t>& NEXT_HANDLE_ID() { return immortal<IdCounter<uint64_t>>(); }

std::optional<uint32_t> register_model(std::unique_ptr<LoadedOsdi> model) {
    std::shared_ptr<const LoadedOsdi> record(std::move(model));
    const std::optional<uint32_t> id = take_id(NEXT_MODEL_ID());
    if (!id) return std::nullopt;
    ModelRegistry& registry = OSDI_REGISTRY();
    std::unique_lock hold(registry.lock);
    registry.models.emplace(*id, std::move(record));
    return id;
}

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

ModelLookup lookup_model(uint32_t model_id) {
    ModelRegistry& registry = OSDI_REGISTRY();
    std::shared_lock hold(registry.lock);
    const auto it = registry.models.find(model_id);
    if (it == registry.models.end()) return {};
    return {it->second};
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

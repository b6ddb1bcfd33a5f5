/*
 * Keeps batch handles in the shared IdRegistry instance for their type: registering moves the
 * record in, while lookup and removal hand out shared references to it.
 */
#include "handles/handle_registry.h"

#include <utility>

#include "common/id_registry.h"

namespace corvel {
namespace {

IdRegistry<OsdiBatchHandle>& HANDLES() { return IdRegistry<OsdiBatchHandle>::instance(); }

}  // namespace

std::optional<uint64_t> register_handle(OsdiBatchHandle handle) {
    return HANDLES().add(std::move(handle));
}

HandleLookup lookup_handle(uint64_t handle_id) { return {HANDLES().find(handle_id)}; }

std::shared_ptr<const OsdiBatchHandle> remove_handle(uint64_t handle_id) {
    return HANDLES().remove(handle_id);
}

}  // namespace corvel

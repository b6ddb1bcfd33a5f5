// The process-wide handle registry: every batch handle's record under its id,
// held as the model registry holds models (registry/registry.h). A setup or a
// free never waits for running evaluations, and a handle freed while in use
// lives on until the last evaluation using it drops it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "handles/batch_handle.h"

namespace corvel {

// Allocates the next handle id and registers `handle` under it; nullopt when
// the id space is used up.
std::optional<uint64_t> register_handle(OsdiBatchHandle handle);

// A handle found by id, like ModelLookup: `handle` is null for an unknown id.
struct HandleLookup {
    std::shared_ptr<const OsdiBatchHandle> handle;
};
HandleLookup lookup_handle(uint64_t handle_id);

// Removes a handle from the registry and returns its record (null for an
// unknown id). The record, and the memory of its devices, goes when the caller
// and every evaluation still using it have dropped their references.
std::shared_ptr<const OsdiBatchHandle> remove_handle(uint64_t handle_id);

}  // namespace corvel

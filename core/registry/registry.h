// The core's process-wide state: the model and handle registries and their id
// counters, each under its own reader-writer lock, created on first use and
// never torn down (threads of a host may still evaluate while it exits).
//
// The registries hold their records through shared ownership and their locks
// only for a hash probe: a lookup copies the record's shared pointer out and
// releases the lock before any work is done. A load, setup or free therefore
// never waits for running evaluations, and a record removed while in use
// lives on until the last user drops it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "handles/batch_handle.h"
#include "osdi/loaded_osdi.h"

namespace corvel {

struct ModelRegistry {
    std::shared_mutex lock;
    std::unordered_map<uint32_t, std::shared_ptr<const LoadedOsdi>> models;
};

struct HandleRegistry {
    std::shared_mutex lock;
    std::unordered_map<uint64_t, std::shared_ptr<const OsdiBatchHandle>> handles;
};

template <class Id>
struct IdCounter {
    std::shared_mutex lock;
    Id next = 1;  // 0 once every id has been handed out
};

ModelRegistry& OSDI_REGISTRY();
HandleRegistry& HANDLES();
IdCounter<uint32_t>& NEXT_MODEL_ID();
IdCounter<uint64_t>& NEXT_HANDLE_ID();

// Allocates the next model id and registers `model` under it; nullopt when
// the id space is used up.
std::optional<uint32_t> register_model(std::unique_ptr<LoadedOsdi> model);
std::optional<uint64_t> register_handle(OsdiBatchHandle handle);

// A model found by id: shared ownership of its record, which stays valid for
// as long as this object lives; no lock is held. `model` is null for an
// unknown id.
struct ModelLookup {
    std::shared_ptr<const LoadedOsdi> model;
};
ModelLookup lookup_model(uint32_t model_id);

struct HandleLookup {
    std::shared_ptr<const OsdiBatchHandle> handle;
};
HandleLookup lookup_handle(uint64_t handle_id);

// Removes a handle from HANDLES and returns its record (null for an unknown
// id). The record, and the memory of its devices, goes when the caller and
// every evaluation still using it have dropped their references.
std::shared_ptr<const OsdiBatchHandle> remove_handle(uint64_t handle_id);

}  // namespace corvel

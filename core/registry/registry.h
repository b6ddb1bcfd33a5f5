// The core's process-wide state: the model and handle registries and their id
// counters, each under its own reader-writer lock, created on first use and
// never torn down (threads of a host may still evaluate while it exits).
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
    std::unordered_map<uint32_t, std::unique_ptr<LoadedOsdi>> models;
};

struct HandleRegistry {
    std::shared_mutex lock;
    std::unordered_map<uint64_t, OsdiBatchHandle> handles;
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

// A model looked up under a shared hold of OSDI_REGISTRY, kept for as long as
// this object lives. `model` is null for an unknown id.
struct ModelLookup {
    std::shared_lock<std::shared_mutex> hold;
    const LoadedOsdi* model = nullptr;
};
ModelLookup lookup_model(uint32_t model_id);

struct HandleLookup {
    std::shared_lock<std::shared_mutex> hold;
    const OsdiBatchHandle* handle = nullptr;
};
HandleLookup lookup_handle(uint64_t handle_id);

}  // namespace corvel

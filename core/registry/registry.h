// The process-wide model registry: every loaded model's record under its id,
// behind a reader-writer lock, created on first use and never torn down
// (threads of a host may still evaluate while it exits).
//
// The registry holds its records through shared ownership and its lock only
// for a hash probe: a lookup copies the record's shared pointer out and
// releases the lock before any work is done. A load therefore never waits for
// running evaluations, and a record stays valid for as long as anyone uses
// it. The handle registry (handles/handle_registry.h) works the same way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "osdi/loaded_osdi.h"

namespace corvel {

// Allocates the next model id and registers `model` under it; nullopt when
// the id space is used up.
std::optional<uint32_t> register_model(std::unique_ptr<LoadedOsdi> model);

// A model found by id: shared ownership of its record, which stays valid for
// as long as this object lives; no lock is held. `model` is null for an
// unknown id.
struct ModelLookup {
    std::shared_ptr<const LoadedOsdi> model;
};
ModelLookup lookup_model(uint32_t model_id);

}  // namespace corvel

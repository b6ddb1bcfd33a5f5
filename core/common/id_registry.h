// A process-wide registry of records of one kind by id: batch handles
// (handles/handle_registry.h) and lockstep LU plans (linalg/lockstep_registry.h).
// Adding or removing one never waits for the calls using others, and a record
// removed while a call uses it lives on until that call drops it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "common/process_wide.h"

namespace corvel {

template <class Record>
class IdRegistry {
public:
    // The one registry of this kind of record.
    static IdRegistry& instance() {
        static Immortal<IdRegistry> registry;
        return *registry;
    }

    // Registers `value` under the next id; nullopt once the ids are used up.
    std::optional<uint64_t> add(Record value) {
        auto record = std::make_shared<const Record>(std::move(value));  // before any lock
        const std::optional<uint64_t> id = take_id(next_);
        if (!id) return std::nullopt;
        std::unique_lock hold(lock_);
        records_.emplace(*id, std::move(record));
        return id;
    }

    // The record of an id, null for an unknown or removed one.
    std::shared_ptr<const Record> find(uint64_t id) {
        std::shared_lock hold(lock_);
        const auto it = records_.find(id);
        return it == records_.end() ? nullptr : it->second;
    }

    // Removes a record and returns it (null for an unknown or removed id):
    // the caller's reference is dropped after the lock is released.
    std::shared_ptr<const Record> remove(uint64_t id) {
        std::shared_ptr<const Record> removed;
        std::unique_lock hold(lock_);
        const auto it = records_.find(id);
        if (it == records_.end()) return removed;
        removed = std::move(it->second);
        records_.erase(it);
        return removed;
    }

private:
    std::shared_mutex lock_;
    std::unordered_map<uint64_t, std::shared_ptr<const Record>> records_;
    IdCounter<uint64_t> next_;
};

}  // namespace corvel

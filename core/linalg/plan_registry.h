// A process-wide registry of plans of one kind by id, held as batch handles
// are (handles/handle_registry.h): a plan freed while a call uses it lives on
// until that call drops it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "common/process_wide.h"

namespace corvel {

template <class Plan>
class PlanRegistry {
public:
    // The one registry of this kind of plan.
    static PlanRegistry& instance() {
        static Immortal<PlanRegistry> registry;
        return *registry;
    }

    // Registers `plan` under the next id; nullopt once the ids are used up.
    std::optional<uint64_t> add(Plan plan) {
        auto record = std::make_shared<const Plan>(std::move(plan));  // before any lock
        const std::optional<uint64_t> id = take_id(next_);
        if (!id) return std::nullopt;
        std::unique_lock hold(lock_);
        plans_.emplace(*id, std::move(record));
        return id;
    }

    // The plan of an id, null for an unknown or freed one.
    std::shared_ptr<const Plan> find(uint64_t id) {
        std::shared_lock hold(lock_);
        const auto it = plans_.find(id);
        return it == plans_.end() ? nullptr : it->second;
    }

    // Removes a plan; false for an unknown or freed id.
    bool remove(uint64_t id) {
        std::shared_ptr<const Plan> removed;  // dropped after the lock is released
        std::unique_lock hold(lock_);
        const auto it = plans_.find(id);
        if (it == plans_.end()) return false;
        removed = std::move(it->second);
        plans_.erase(it);
        return true;
    }

private:
    std::shared_mutex lock_;
    std::unordered_map<uint64_t, std::shared_ptr<const Plan>> plans_;
    IdCounter<uint64_t> next_;
};

}  // namespace corvel

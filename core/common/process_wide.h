// The core's process-wide objects: created on first use, never torn down, and
// the counters that hand out record ids.
#pragma once

#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>

namespace corvel {

// A T constructed in place when the Immortal is and never destroyed. As a
// function-local static it is created on first use (thread-safe) and has no
// exit-time destructor, which would close model libraries or free handles
// under host threads still evaluating while the process exits.
template <class T>
class Immortal {
public:
    Immortal() : object_(::new (storage_) T()) {}
    T& operator*() const { return *object_; }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
    T* object_;
};

template <class Id>
struct IdCounter {
    std::shared_mutex lock;
    Id next = 1;  // 0 once every id has been handed out
};

// The counter's next id; nullopt once every id has been handed out.
template <class Id>
std::optional<Id> take_id(IdCounter<Id>& counter) {
    std::unique_lock hold(counter.lock);
    const Id id = counter.next;
    if (id == 0) return std::nullopt;
    counter.next = id + 1;  // wraps to 0: exhausted
    return id;
}

}  // namespace corvel

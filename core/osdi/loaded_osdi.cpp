/*
 * Closes model libraries under a mutex shared with the other loader calls.
 */
#include "osdi/loaded_osdi.h"

#include <dlfcn.h>

#include "common/float_mode.h"
#include "common/process_wide.h"

namespace corvel {

std::mutex& loader_mutex() {
    static Immortal<std::mutex> mutex;
    return *mutex;
}

void LibraryCloser::operator()(void* library) const noexcept {
    if (library == nullptr) return;
    // Not recursive: a thread already holding this mutex must release it first.
    const std::lock_guard hold(loader_mutex());
    const ModelFloatMode mode;  // the library's destructors, as its constructors
    dlclose(library);
}

}  // namespace corvel

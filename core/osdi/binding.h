// Binding an OSDI descriptor of an open model library.
#pragma once

#include <cstdint>

#include "osdi/loaded_osdi.h"
#include "osdi/osdi_layout.h"

namespace corvel {

// Stands in for a model's log hook: model log messages are dropped.
void noop_osdi_log(void* handle, const char* msg, uint32_t level);

// Stands in for a missing given-flag function.
uint32_t noop_given_inst(void* data, uint32_t id);

// Binds the first descriptor of `library`: fills the function pointers and the
// descriptor values of `model` and returns the descriptor's address. On a
// failure records its message as the thread's last error and returns null.
const void* bind_descriptor(void* library, const OsdiLayout& layout, LoadedOsdi& model);

// Points the library's log hook, if it has one, at noop_osdi_log. Done only
// once a load can no longer fail.
void silence_model_log(void* library);

}  // namespace corvel

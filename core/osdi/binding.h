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

// The version pair, descriptor size and descriptor count the library exports.
LibraryVersion read_library_version(void* library);

// The descriptor to bind: the first one without a name, else the one whose
// name is `model_name`. On a failure records its message, naming the library
// by `path` as the caller gave it, as the thread's last error and returns null.
const void* find_descriptor(void* library, const OsdiLayout& layout,
                            const LibraryVersion& version, const char* model_name, const char* path);

// Binds `descriptor` of `library` with model.layout: fills the function
// pointers and the descriptor values of `model`. On a failure records its
// message (naming the library by `path`) as the thread's last error and
// returns false.
bool bind_descriptor(void* library, const void* descriptor, LoadedOsdi& model, const char* path);

// Reads the Jacobian pointer table offsets of a model whose Jacobian comes
// through pointer loads, and refuses (recorded) a table that does not lie
// inside instance data. Needs the model's derived tables.
bool bind_jacobian_pointers(const void* descriptor, LoadedOsdi& model);

// Fills the library's table of limit functions (OSDI_LIM_TABLE, with
// OSDI_LIM_TABLE_LEN records), if it exports one, with corvel's own. A name
// or extra-argument count corvel does not know refuses the load (recorded,
// naming the function) before any record is written: no model of a loaded
// library can call a null limit function.
bool fill_limit_table(void* library);

// Points the library's log hook, if it has one, at noop_osdi_log. Done only
// once a load can no longer fail.
void silence_model_log(void* library);

}  // namespace corvel

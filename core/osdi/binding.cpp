/*
 * Turns a loaded OSDI model library into the function pointers, sizes and offsets of a LoadedOsdi.
 * Symbols come from dlsym, and descriptor fields are read at the byte offsets an OsdiLayout gives.
 * The exported version numbers feed the search for a model's descriptor; binding that descriptor
 * fills the model, and the Jacobian pointer layout is then worked out from the sizes and offsets
 * that binding stored. Two further steps write into the library's own variables, its limit
 * function table and its log hook. A step that fails sets the last error and returns false or
 * null.
 */
#include "osdi/binding.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <map>
#include <string>
#include <utility>

#include "common/diagnostics.h"
#include "osdi/elf_check.h"
#include "osdi/limit_functions.h"
#include "osdi/read_at.h"
#include "osdi/utf8.h"

namespace corvel {
namespace {

// The slot holds a plain data pointer, reinterpreted as the function type the caller names.
// Nothing checks that type against the slot, so offset and Fn must belong together. A null slot
// comes back as a null function.
template <class Fn>
Fn read_slot(const void* descriptor, size_t offset) {
    return reinterpret_cast<Fn>(read_at<void*>(descriptor, offset));
}

// dlsym with the loader's description of a failure in `error`, naming the
// library by `path` when given (the loader knows it by the name it was
// opened under, /proc/self/fd/N for a path).
void* lookup(void* library, const char* symbol, std::string& error, const char* path = nullptr) {
    // Clears any earlier loader error, so that the text read after a failure belongs to this
    // dlsym.
    dlerror();
    void* address = dlsym(library, symbol);
    if (address == nullptr) {
        const char* text = dlerror();
        // Copied into the string before dlinfo runs, since a later loader call may overwrite the
        // loader's buffer. A symbol that exists with a null address also lands here; dlerror then
        // has no text, hence the substitute.
        error = text != nullptr ? text : "dlsym failed, but system did not report the error";
        const link_map* map = nullptr;
        if (path != nullptr && dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr &&
            map->l_name != nullptr) {
            error = in_caller_terms(std::move(error), map->l_name, path);
        }
    }
    return address;
}

// A null slot is replaced by the library's fallback symbol.
template <class Fn>
bool bind_with_fallback(void* library, const char* path, const void* descriptor, size_t offset,
                        const char* fallback, Fn& out) {
    out = read_slot<Fn>(descriptor, offset);
    if (out != nullptr) return true;
    std::string error;
    // The loader's text is kept only when the fallback is missing as well, so a null slot alone is
    // no error.
    void* address = lookup(library, fallback, error, path);
    if (address == nullptr) {
        set_last_error(std::string("OSDI missing '") + fallback + "': " + error);
        return false;
    }
    out = reinterpret_cast<Fn>(address);
    return true;
}

}  // namespace

// Stands in for a library's log function and drops the message. Its address also tells
// silence_model_log that a hook is already set.
void noop_osdi_log(void*, const char*, uint32_t) {}

// Answers 0, not given, for every parameter. It serves for the model flags as well as the instance
// flags, so callers need no null check.
uint32_t noop_given_inst(void*, uint32_t) { return 0; }

namespace {

// The symbol names a variable, so its value is read through the address found. A missing symbol is
// an ordinary answer here, nullopt, and the last error stays untouched.
std::optional<uint32_t> exported_u32(void* library, const char* symbol) {
    std::string ignored;
    const void* address = lookup(library, symbol, ignored);
    if (address == nullptr) return std::nullopt;
    return read_at<uint32_t>(address, 0);
}

std::string descriptor_name(const void* descriptor, const OsdiLayout& layout) {
    const char* name = read_at<const char*>(descriptor, layout.name);
    return name != nullptr ? utf8_lossy(name) : std::string();
}

}  // namespace

// Each export is optional and has its own flag, so a caller can tell a missing number from an
// exported 0. The version counts only when both halves are there: a major without a minor leaves
// has_version as it was.
LibraryVersion read_library_version(void* library) {
    LibraryVersion version;
    const auto major = exported_u32(library, "OSDI_VERSION_MAJOR");
    const auto minor = exported_u32(library, "OSDI_VERSION_MINOR");
    if (major && minor) {
        version.has_version = true;
        version.major = *major;
        version.minor = *minor;
    }
    if (const auto size = exported_u32(library, "OSDI_DESCRIPTOR_SIZE")) {
        version.has_descriptor_size = true;
        version.descriptor_size = *size;
    }
    if (const auto count = exported_u32(library, "OSDI_NUM_DESCRIPTORS")) {
        version.has_num_descriptors = true;
        version.num_descriptors = *count;
    }
    return version;
}

// A null model_name takes the first descriptor without looking at the count. Otherwise the
// descriptors are searched in order and the first match wins. The result points into the library,
// so it is valid only while the library stays loaded.
const void* find_descriptor(void* library, const OsdiLayout& layout,
                            const LibraryVersion& version, const char* model_name, const char* path) {
    std::string error;
    const void* first = lookup(library, layout.descriptor_symbol, error, path);
    if (first == nullptr) {
        set_last_error("OSDI missing descriptor symbol: " + error);
        return nullptr;
    }
    if (model_name == nullptr) return first;

    // Without a stride only the first descriptor can be found.
    const size_t count = version.has_num_descriptors ? version.num_descriptors : 1;
    // With a stride of 0 every step would land on the first descriptor again. A library that
    // exports a count of 3 but has no stride gives reachable 1, and the message below reports 2
    // more. A count of 0 stays 0, and the message says none.
    const size_t reachable = layout.descriptor_size > 0 ? count : std::min<size_t>(count, 1);
    std::string names;
    for (size_t i = 0; i < reachable; ++i) {
        const void* descriptor = static_cast<const char*>(first) + i * layout.descriptor_size;
        const std::string name = descriptor_name(descriptor, layout);
        if (name == model_name) return descriptor;
        names += (i > 0 ? ", '" : "'") + name + "'";
    }
    std::string message = std::string("OSDI: library has no model named '") +
                          utf8_lossy(model_name) + "'; it has " +
                          (names.empty() ? std::string("none") : names);
    if (reachable < count) {
        message += " (and " + std::to_string(count - reachable) +
                   " more it cannot reach: it exports no OSDI_DESCRIPTOR_SIZE)";
    }
    set_last_error(std::move(message));
    return nullptr;
}

// model.layout must be set before the call, since it decides which slots are read and where. A
// false return leaves the model partly filled, so it must not be used then.
bool bind_descriptor(void* library, const void* descriptor, LoadedOsdi& model, const char* path) {
    const OsdiLayout& layout = model.layout;
    const bool writers = layout.jacobian_source == JacobianSource::ARRAY_WRITERS;
    model.load_residual_resist = read_slot<OsdiLoadFn>(descriptor, layout.load_residual_resist);
    if (model.load_residual_resist == nullptr) {
        set_last_error("OSDI: load_residual_resist fn is null");
        return false;
    }
    // Only one form of resistive Jacobian is required, the one the layout's source names; the
    // field of the other form is not touched.
    if (writers) {
        model.write_jacobian_array_resist =
            read_slot<OsdiLoadFn>(descriptor, layout.write_jacobian_array_resist);
        if (model.write_jacobian_array_resist == nullptr) {
            set_last_error("OSDI: write_jacobian_array_resist fn is null");
            return false;
        }
    } else {
        model.load_jacobian_resist =
            read_slot<OsdiLoadJacobianResistFn>(descriptor, layout.load_jacobian_resist);
        if (model.load_jacobian_resist == nullptr) {
            set_last_error("OSDI: load_jacobian_resist fn is null");
            return false;
        }
    }

    model.num_nodes = read_at<uint32_t>(descriptor, layout.num_nodes);
    model.num_node_slots = model.num_nodes + 1;
    model.num_terminals = read_at<uint32_t>(descriptor, layout.num_terminals);
    model.num_states = read_at<uint32_t>(descriptor, layout.num_states);
    // instance_size and the resistive pointer offset below are what bind_jacobian_pointers checks
    // against, so this function has to run before it.
    model.instance_size = read_at<uint32_t>(descriptor, layout.instance_size);
    model.model_size = read_at<uint32_t>(descriptor, layout.model_size);
    model.node_mapping_offset = read_at<uint32_t>(descriptor, layout.node_mapping_offset);
    model.collapsed_offset = read_at<uint32_t>(descriptor, layout.collapsed_offset);
    model.jacobian_ptr_resist_offset = read_at<uint32_t>(descriptor, layout.jacobian_ptr_resist_offset);
    if (writers) {
        model.num_resist_jac = read_at<uint32_t>(descriptor, layout.num_resistive_jacobian_entries);
        model.num_react_jac = read_at<uint32_t>(descriptor, layout.num_reactive_jacobian_entries);
    }

    model.access = read_slot<OsdiAccessFn>(descriptor, layout.access);
    if (model.access == nullptr) {
        set_last_error("OSDI: access fn is null");
        return false;
    }

    if (layout.has_given_flags) {
        model.given_flag_model = read_slot<OsdiGivenFlagFn>(descriptor, layout.given_flag_model);
        model.given_flag_instance = read_slot<OsdiGivenFlagFn>(descriptor, layout.given_flag_instance);
    }
    // Outside the layout test, so that it covers both a layout without these flags and a
    // descriptor whose slots are null.
    if (model.given_flag_model == nullptr) model.given_flag_model = noop_given_inst;
    if (model.given_flag_instance == nullptr) model.given_flag_instance = noop_given_inst;

    // The chain stops at the first function found in neither place, so the last error names that
    // one.
    if (!bind_with_fallback(library, path, descriptor, layout.setup_model, "setup_model_0",
                            model.setup_model) ||
        !bind_with_fallback(library, path, descriptor, layout.setup_instance, "setup_instance_0",
                            model.setup_instance) ||
        !bind_with_fallback(library, path, descriptor, layout.eval, "eval_0", model.eval)) {
        return false;
    }

    // The slots from here on are optional: a null is stored without an error, and callers must
    // test for it before calling.
    model.load_residual_react = read_slot<OsdiLoadFn>(descriptor, layout.load_residual_react);
    model.load_noise = read_slot<OsdiLoadNoiseFn>(descriptor, layout.load_noise);
    model.load_limit_rhs_resist = read_slot<OsdiLoadFn>(descriptor, layout.load_limit_rhs_resist);
    model.load_limit_rhs_react = read_slot<OsdiLoadFn>(descriptor, layout.load_limit_rhs_react);
    if (writers) {
        model.write_jacobian_array_react =
            read_slot<OsdiLoadFn>(descriptor, layout.write_jacobian_array_react);
    } else {
        model.load_jacobian_react =
            read_slot<OsdiLoadJacobianReactFn>(descriptor, layout.load_jacobian_react);
    }
    return true;
}

namespace {

// The value index of each entry among those in `ids` (entry order), NO_VALUE
// for the others.
std::vector<uint32_t> value_of_entry(const std::vector<uint32_t>& ids, size_t count) {
    std::vector<uint32_t> value(count, JacobianPointerSlot::NO_VALUE);
    // With ids {0, 2, 3} and a count of 4 the result is {0, NO_VALUE, 1, 2}. Each id must be below
    // count; nothing checks it here.
    for (size_t k = 0; k < ids.size(); ++k) value[ids[k]] = static_cast<uint32_t>(k);
    return value;
}

void lay_out_pointer_slots(LoadedOsdi& model) {
    const size_t count = model.jacobian_react_ptr_offsets.size();
    const std::vector<uint32_t> resist_value = value_of_entry(model.resist_entry_ids, count);
    const std::vector<uint32_t> react_value = value_of_entry(model.react_entry_ids, count);
    // Keyed by offset: the reactive pointers go in after the table, so one
    // stored at a table slot wins, as it would if stored second.
    std::map<size_t, JacobianPointerSlot> slots;
    // The resistive pointers form a dense table with one pointer per entry. An entry without a
    // resistive value still gets its slot, marked NO_VALUE.
    for (size_t e = 0; e < count; ++e) {
        const size_t offset = model.jacobian_ptr_resist_offset + e * sizeof(double*);
        slots[offset] = {offset, resist_value[e], false};
    }
    for (size_t e = 0; e < count; ++e) {
        const uint32_t offset = model.jacobian_react_ptr_offsets[e];
        if (offset != OSDI_NO_OFFSET) slots[offset] = {offset, react_value[e], true};
    }
    model.jacobian_pointer_slots.clear();
    model.jacobian_pointer_runs.clear();
    for (const auto& [offset, slot] : slots) {
        std::vector<JacobianPointerRun>& runs = model.jacobian_pointer_runs;
        // The map yields ascending offsets, so a run goes on while the next offset is just past
        // its end. With 8-byte pointers at 64, 72, 80 and 120, the first run ends at 64 + 3 * 8 =
        // 88, so 120 opens a second run whose first slot index is 3.
        if (runs.empty() || runs.back().offset + runs.back().count * sizeof(double*) != offset) {
            runs.push_back({offset, model.jacobian_pointer_slots.size(), 0});
        }
        ++runs.back().count;
        model.jacobian_pointer_slots.push_back(slot);
    }
}

}  // namespace

// Checks that every pointer location lies inside the instance data before the slots are laid out.
// The entry id lists are appended to, so they must be empty on entry.
bool bind_jacobian_pointers(const void* descriptor, LoadedOsdi& model) {
    const OsdiLayout& layout = model.layout;
    const uint32_t count = read_at<uint32_t>(descriptor, layout.num_jacobian_entries);
    const char* table = read_at<const char*>(descriptor, layout.jacobian_entries);
    const size_t limit = model.instance_size;
    const auto fits = [limit](size_t offset, size_t length) {
        // Written as a subtraction because offset + length could wrap. With a limit of 100, offset
        // 96 and length 8 fail, as only 4 bytes remain. The first test keeps limit - offset from
        // wrapping.
        return offset <= limit && length <= limit - offset;
    };
    if (!fits(model.jacobian_ptr_resist_offset, size_t{count} * sizeof(double*))) {
        set_last_error("OSDI: the Jacobian pointer table lies outside instance data");
        return false;
    }
    model.jacobian_react_ptr_offsets.resize(count);
    for (uint32_t e = 0; e < count; ++e) {
        const char* entry = table + size_t{e} * layout.jacobian_entry_size;
        const uint32_t offset = read_at<uint32_t>(entry, layout.jacobian_entry_react_ptr_off);
        const uint32_t flags = read_at<uint32_t>(entry, layout.jacobian_entry_flags);
        // OSDI_NO_OFFSET marks an entry without a reactive pointer, so it is let through before
        // the range test, and lay_out_pointer_slots skips it.
        if (offset != OSDI_NO_OFFSET && !fits(offset, sizeof(double*))) {
            set_last_error("OSDI: Jacobian entry " + std::to_string(e) +
                           " has a reactive pointer outside instance data");
            return false;
        }
        model.jacobian_react_ptr_offsets[e] = offset;
        // An entry may join both lists, one or neither. Its position in a list becomes its value
        // index.
        if (flags & JACOBIAN_ENTRY_RESIST) model.resist_entry_ids.push_back(e);
        if (flags & JACOBIAN_ENTRY_REACT) model.react_entry_ids.push_back(e);
    }
    lay_out_pointer_slots(model);
    return true;
}

bool fill_limit_table(void* library) {
    std::string ignored;
    auto* table = static_cast<std::byte*>(lookup(library, "OSDI_LIM_TABLE", ignored));
    // A library without the table has no records to fill, which counts as success. A table without
    // a length is refused, because its end would be unknown.
    if (table == nullptr) return true;
    const std::optional<uint32_t> count = exported_u32(library, "OSDI_LIM_TABLE_LEN");
    if (!count) {
        set_last_error("OSDI: the library exports OSDI_LIM_TABLE but no OSDI_LIM_TABLE_LEN");
        return false;
    }
    // Every record is checked before any is written.
    for (uint32_t i = 0; i < *count; ++i) {
        const std::byte* record = table + size_t{i} * LIM_RECORD_SIZE;
        const char* name = read_at<const char*>(record, 0);
        const uint32_t num_args = read_at<uint32_t>(record, LIM_RECORD_NUM_ARGS);
        if (find_limit_function(name, num_args) == nullptr) {
            set_last_error("OSDI: the model calls limit function '" +
                           (name != nullptr ? utf8_lossy(name) : std::string("(no name)")) +
                           "' with " + std::to_string(num_args) +
                           " extra arguments, which corvel does not provide (it has pnjlim/2, "
                           "fetlim/1, limvds/0 and limitlog/1)");
            return false;
        }
    }
    // The same lookups succeeded in the first pass, so this one has no failure path, and a refused
    // library keeps its table unchanged.
    for (uint32_t i = 0; i < *count; ++i) {
        std::byte* record = table + size_t{i} * LIM_RECORD_SIZE;
        void* function = find_limit_function(read_at<const char*>(record, 0),
                                             read_at<uint32_t>(record, LIM_RECORD_NUM_ARGS));
        // Atomic, like the log hook: another load of the same library may be
        // writing the same value while a model of it evaluates.
        std::atomic_ref<void*> slot(*reinterpret_cast<void**>(record + LIM_RECORD_FUNCTION));
        if (slot.load(std::memory_order_relaxed) != function) {
            slot.store(function, std::memory_order_relaxed);
        }
    }
    return true;
}

// osdi_log is a variable that holds a function pointer, so the address found is that of the
// variable, and storing there redirects the library's later log calls. A library without the
// symbol is left alone.
void silence_model_log(void* library) {
    std::string ignored;
    void* hook = lookup(library, "osdi_log", ignored);
    if (hook == nullptr) return;
    // Atomic, and skipped when already set: another thread may be loading the
    // same library, and a model may read its hook while it is evaluated.
    std::atomic_ref<OsdiLogFn> variable(*static_cast<OsdiLogFn*>(hook));
    if (variable.load(std::memory_order_relaxed) != noop_osdi_log) {
        variable.store(noop_osdi_log, std::memory_order_relaxed);
    }
}

}  // namespace corvel

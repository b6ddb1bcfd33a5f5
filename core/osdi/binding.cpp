#include "osdi/binding.h"

#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <string>

#include "osdi/read_at.h"
#include "registry/diagnostics.h"

namespace corvel {
namespace {

template <class Fn>
Fn read_slot(const void* descriptor, size_t offset) {
    return reinterpret_cast<Fn>(read_at<void*>(descriptor, offset));
}

// dlsym with the loader's description of a failure in `error`.
void* lookup(void* library, const char* symbol, std::string& error) {
    dlerror();
    void* address = dlsym(library, symbol);
    if (address == nullptr) {
        const char* text = dlerror();
        error = text != nullptr ? text : "dlsym failed, but system did not report the error";
    }
    return address;
}

// A null slot is replaced by the library's fallback symbol.
template <class Fn>
bool bind_with_fallback(void* library, const void* descriptor, size_t offset,
                        const char* fallback, Fn& out) {
    out = read_slot<Fn>(descriptor, offset);
    if (out != nullptr) return true;
    std::string error;
    void* address = lookup(library, fallback, error);
    if (address == nullptr) {
        set_last_error(std::string("OSDI missing '") + fallback + "': " + error);
        return false;
    }
    out = reinterpret_cast<Fn>(address);
    return true;
}

}  // namespace

void noop_osdi_log(void*, const char*, uint32_t) {}

uint32_t noop_given_inst(void*, uint32_t) { return 0; }

const void* bind_descriptor(void* library, const OsdiLayout& layout, LoadedOsdi& model) {
    std::string error;
    const void* descriptor = lookup(library, layout.descriptor_symbol, error);
    if (descriptor == nullptr) {
        set_last_error("OSDI missing descriptor symbol: " + error);
        return nullptr;
    }

    model.load_residual_resist = read_slot<OsdiLoadFn>(descriptor, layout.load_residual_resist);
    if (model.load_residual_resist == nullptr) {
        set_last_error("OSDI: load_residual_resist fn is null");
        return nullptr;
    }
    model.write_jacobian_array_resist =
        read_slot<OsdiLoadFn>(descriptor, layout.write_jacobian_array_resist);
    if (model.write_jacobian_array_resist == nullptr) {
        set_last_error("OSDI: write_jacobian_array_resist fn is null");
        return nullptr;
    }

    model.num_nodes = read_at<uint32_t>(descriptor, layout.num_nodes);
    model.num_node_slots = model.num_nodes + 1;
    model.num_terminals = read_at<uint32_t>(descriptor, layout.num_terminals);
    model.num_states = read_at<uint32_t>(descriptor, layout.num_states);
    model.instance_size = read_at<uint32_t>(descriptor, layout.instance_size);
    model.model_size = read_at<uint32_t>(descriptor, layout.model_size);
    model.node_mapping_offset = read_at<uint32_t>(descriptor, layout.node_mapping_offset);
    model.collapsed_offset = read_at<uint32_t>(descriptor, layout.collapsed_offset);
    model.num_resist_jac = read_at<uint32_t>(descriptor, layout.num_resistive_jacobian_entries);
    model.num_react_jac = read_at<uint32_t>(descriptor, layout.num_reactive_jacobian_entries);

    model.access = read_slot<OsdiAccessFn>(descriptor, layout.access);
    if (model.access == nullptr) {
        set_last_error("OSDI: access fn is null");
        return nullptr;
    }

    model.given_flag_model = read_slot<OsdiGivenFlagFn>(descriptor, layout.given_flag_model);
    if (model.given_flag_model == nullptr) model.given_flag_model = noop_given_inst;
    model.given_flag_instance = read_slot<OsdiGivenFlagFn>(descriptor, layout.given_flag_instance);
    if (model.given_flag_instance == nullptr) model.given_flag_instance = noop_given_inst;

    if (!bind_with_fallback(library, descriptor, layout.setup_model, "setup_model_0",
                            model.setup_model) ||
        !bind_with_fallback(library, descriptor, layout.setup_instance, "setup_instance_0",
                            model.setup_instance) ||
        !bind_with_fallback(library, descriptor, layout.eval, "eval_0", model.eval)) {
        return nullptr;
    }

    model.load_residual_react = read_slot<OsdiLoadFn>(descriptor, layout.load_residual_react);
    model.write_jacobian_array_react =
        read_slot<OsdiLoadFn>(descriptor, layout.write_jacobian_array_react);
    return descriptor;
}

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

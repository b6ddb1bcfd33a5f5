// Loading a model: validate the caller's arguments, open and bind the library
// and derive the model's tables.
#include "osdi/model_loading.h"

#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <string>
#include <string_view>

#include "common/diagnostics.h"
#include "common/float_mode.h"
#include "osdi/binding.h"
#include "osdi/derived_tables.h"
#include "osdi/descriptor_bounds.h"
#include "osdi/elf_check.h"
#include "osdi/utf8.h"

namespace corvel {
namespace {

std::unique_ptr<LoadedOsdi> failed_load() { return nullptr; }

std::unique_ptr<LoadedOsdi> failed_load(std::string message) {
    set_last_error(std::move(message));
    return nullptr;
}

// Copies the simulator parameters into the record, or returns the refusal.
bool take_sim_params(const char* const* names, const double* values, size_t count,
                     LoadedOsdi& model, std::string& error) {
    if (count > 0 && (names == nullptr || values == nullptr)) {
        error = "OSDI: missing simulator parameter arrays";
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        if (names[i] == nullptr || !std::isfinite(values[i])) {
            error = "OSDI: invalid simulator parameter";
            return false;
        }
        const std::string_view name(names[i]);
        bool duplicate = false;
        for (const std::string& earlier : model.sim_param_names) duplicate |= earlier == name;
        if (name.empty() || duplicate) {
            error = "OSDI: empty or duplicate simulator parameter name";
            return false;
        }
        model.sim_param_names.emplace_back(name);
        model.sim_param_values.push_back(values[i]);
    }
    return true;
}

}  // namespace

std::unique_ptr<LoadedOsdi> load_model(const char* path, uint32_t version, double temperature,
                                       uint32_t analysis, const char* const* names,
                                       const double* values, size_t count, const char* model_name,
                                       bool version_from_library) {
    // Built in place: sim_param_name_ptrs points into sim_param_names.
    auto model = std::make_unique<LoadedOsdi>();
    std::string error;
    if (!take_sim_params(names, values, count, *model, error)) return failed_load(error);
    if (analysis > 2) return failed_load("OSDI: unknown analysis mode");
    if (!(std::isfinite(temperature) && temperature > 0.0)) {
        return failed_load("OSDI: temperature must be finite and positive (kelvin)");
    }
    // The stated version is checked before the library is opened; a library
    // that says its own version is then held to it.
    const OsdiLayout* layout = &V04;
    if (!version_from_library) {
        layout = select_layout(version, error);
        if (layout == nullptr) return failed_load(error);
    }
    if (path == nullptr) return failed_load("OSDI: path is null");
    if (*path == '\0') return failed_load("OSDI: path is empty");
    if (!is_valid_utf8(path)) return failed_load("OSDI: path is not valid UTF-8");

    // A truncated library would be mapped past its end and end the process at
    // first touch, so the file is opened and looked at first, and the loader
    // is handed that open file rather than the path. A name without a slash
    // is a file in the current folder, as for any other file: the loader
    // would search its library path for it instead.
    const std::string file_path = std::strchr(path, '/') != nullptr ? path : std::string("./") + path;
    LibraryFile file = open_library_file(file_path.c_str());
    if (!file.problem.empty()) {
        return failed_load(std::string("OSDI load error for '") + path + "': " + file.problem);
    }
    const std::string loader_name = std::move(file.loader_name);

    // Released before `model` is destroyed on a failure path, since closing
    // the library takes it again.
    std::unique_lock loader(loader_mutex());
    // Immediate binding: a library with unresolvable symbols must fail here,
    // not end the process at its first call.
    dlerror();
    {
        // The library's constructors run in the model mode, and one that sets
        // a mode of its own (as -ffast-math builds do) leaves the caller's alone.
        const ModelFloatMode mode;
        model->library.reset(dlopen(loader_name.c_str(), RTLD_NOW | RTLD_LOCAL));
    }
    if (!model->library) {
        const char* text = dlerror();
        return failed_load(std::string("OSDI load error for '") + path + "': " +
                           in_caller_terms(text != nullptr
                                               ? text
                                               : "dlopen failed, but system did not report the error",
                                           loader_name, path));
    }

    const LibraryVersion library_version = read_library_version(model->library.get());
    model->layout = *layout;
    if (!resolve_layout(version_from_library ? 0 : version, library_version, model->layout, error)) {
        return failed_load(error);
    }
    model->temperature = temperature;
    model->analysis = analysis;
    const void* descriptor =
        find_descriptor(model->library.get(), model->layout, library_version, model_name, path);
    if (descriptor == nullptr) return failed_load();
    error = descriptor_bounds_problem(descriptor, model->layout);
    if (!error.empty()) return failed_load(error);
    if (!bind_descriptor(model->library.get(), descriptor, *model, path)) return failed_load();
    build_derived_tables(descriptor, *model);
    if (model->layout.jacobian_source == JacobianSource::POINTER_LOADS &&
        !bind_jacobian_pointers(descriptor, *model)) {
        return failed_load();
    }

    if (!fill_limit_table(model->library.get())) return failed_load();

    for (std::string& name : model->sim_param_names) model->sim_param_name_ptrs.push_back(name.data());
    model->sim_param_name_ptrs.push_back(nullptr);

    silence_model_log(model->library.get());
    loader.unlock();
    return model;
}

}  // namespace corvel

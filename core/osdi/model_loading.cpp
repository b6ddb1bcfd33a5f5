// The four load functions: validate the caller's arguments, open and bind the
// library, derive the model's tables and register it.
#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <string>
#include <string_view>

#include "corvel.h"
#include "osdi/binding.h"
#include "osdi/derived_tables.h"
#include "osdi/descriptor_bounds.h"
#include "osdi/elf_check.h"
#include "osdi/utf8.h"
#include "registry/diagnostics.h"
#include "registry/registry.h"

namespace corvel {
namespace {

constexpr double DEFAULT_TEMPERATURE = 300.0;
constexpr uint32_t DEFAULT_ANALYSIS = 1;

ModelMetadata failed_load() { return ModelMetadata{}; }

ModelMetadata failed_load(std::string message) {
    set_last_error(std::move(message));
    return ModelMetadata{};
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

ModelMetadata load(const char* path, uint32_t version, double temperature, uint32_t analysis,
                   const char* const* names, const double* values, size_t count,
                   const char* model_name = nullptr, bool version_from_library = false) {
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
    if (!is_valid_utf8(path)) return failed_load("OSDI: path is not valid UTF-8");

    // A path with a slash names the file itself (a bare name is searched for
    // by the loader): a truncated copy would be mapped past its end and end
    // the process at first touch, so the file is opened and looked at first,
    // and the loader is handed that open file rather than the path.
    std::string loader_name = path;
    if (std::strchr(path, '/') != nullptr) {
        LibraryFile file = open_library_file(path);
        if (!file.problem.empty()) {
            return failed_load(std::string("OSDI load error for '") + path + "': " + file.problem);
        }
        loader_name = std::move(file.loader_name);
    }

    // Released before `model` is destroyed on a failure path, since closing
    // the library takes it again.
    std::unique_lock loader(loader_mutex());
    // Immediate binding: a library with unresolvable symbols must fail here,
    // not end the process at its first call.
    dlerror();
    model->library.reset(dlopen(loader_name.c_str(), RTLD_NOW | RTLD_LOCAL));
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

    for (std::string& name : model->sim_param_names) model->sim_param_name_ptrs.push_back(name.data());
    model->sim_param_name_ptrs.push_back(nullptr);

    void* library = model->library.get();
    ModelMetadata metadata{};
    metadata.num_pins = model->num_terminals;
    metadata.num_nodes = model->num_nodes;
    metadata.num_params = model->param_flags.size();
    metadata.num_states = model->num_states;
    metadata.osdi_version = model->layout.version;
    silence_model_log(library);
    loader.unlock();
    const std::optional<uint32_t> id = register_model(std::move(model));
    if (!id) return failed_load("OSDI: no model id left");
    metadata.model_id = *id;
    metadata.success = true;
    return metadata;
}

}  // namespace
}  // namespace corvel

extern "C" {

CORVEL_API ModelMetadata load_osdi_library(const char* path, uint32_t version) noexcept {
    return corvel::load(path, version, corvel::DEFAULT_TEMPERATURE, corvel::DEFAULT_ANALYSIS,
                        nullptr, nullptr, 0);
}

CORVEL_API ModelMetadata load_osdi_library_at_temperature(const char* path, uint32_t version,
                                                          double temperature) noexcept {
    return corvel::load(path, version, temperature, corvel::DEFAULT_ANALYSIS, nullptr, nullptr, 0);
}

CORVEL_API ModelMetadata load_osdi_library_with_analysis(const char* path, uint32_t version,
                                                         double temperature,
                                                         uint32_t analysis) noexcept {
    return corvel::load(path, version, temperature, analysis, nullptr, nullptr, 0);
}

CORVEL_API ModelMetadata load_osdi_library_with_simparams(const char* path, uint32_t version,
                                                          double temperature, uint32_t analysis,
                                                          const char* const* names,
                                                          const double* values,
                                                          size_t count) noexcept {
    return corvel::load(path, version, temperature, analysis, names, values, count);
}

CORVEL_API ModelMetadata load_osdi_library_model(const char* path, uint32_t version,
                                                 const char* model_name, double temperature,
                                                 uint32_t analysis, const char* const* names,
                                                 const double* values, size_t count) noexcept {
    return corvel::load(path, version, temperature, analysis, names, values, count, model_name,
                        version == CORVEL_OSDI_VERSION_FROM_LIBRARY);
}

}  // extern "C"

// The load functions: each form fills in the defaults of the full one, loads
// the library and registers the model under a new id.
#include <memory>
#include <optional>

#include "common/diagnostics.h"
#include "corvel.h"
#include "osdi/model_loading.h"
#include "registry/registry.h"

namespace corvel {
namespace {

// Used only by load_osdi_library; the other load functions take the temperature from their caller.
constexpr double DEFAULT_TEMPERATURE = 300.0;
constexpr uint32_t DEFAULT_ANALYSIS = 1;

// Loads, copies the counts, registers, and only then marks success. Each failure returns a fresh
// empty record, so callers must test success before using the model id or any count.
ModelMetadata load(const char* path, uint32_t version, double temperature, uint32_t analysis,
                   const char* const* names, const double* values, size_t count,
                   const char* model_name = nullptr, bool version_from_library = false) {
    std::unique_ptr<LoadedOsdi> model = load_model(path, version, temperature, analysis, names,
                                                   values, count, model_name, version_from_library);
    if (model == nullptr) return ModelMetadata{};
    ModelMetadata metadata{};
    // The counts must be read before register_model: std::move hands the model over there, and the
    // pointer can no longer be used afterwards.
    metadata.num_pins = model->num_terminals;
    metadata.num_nodes = model->num_nodes;
    metadata.num_params = model->param_flags.size();
    metadata.num_states = model->num_states;
    // Taken from the loaded layout rather than the version argument, which may be the marker
    // CORVEL_OSDI_VERSION_FROM_LIBRARY instead of a real version.
    metadata.osdi_version = model->layout.version;
    const std::optional<uint32_t> id = register_model(std::move(model));
    // The id is optional because ids can run out. The half-filled metadata is then dropped, so a
    // model that was never registered does not show its counts to the caller.
    if (!id) {
        set_last_error("OSDI: no model id left");
        return ModelMetadata{};
    }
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

// The full form. The model name precedes the temperature here but comes after count in load, where
// the shorter forms leave it null. Only this function recognises CORVEL_OSDI_VERSION_FROM_LIBRARY;
// the others pass the version on with version_from_library false.
CORVEL_API ModelMetadata load_osdi_library_model(const char* path, uint32_t version,
                                                 const char* model_name, double temperature,
                                                 uint32_t analysis, const char* const* names,
                                                 const double* values, size_t count) noexcept {
    return corvel::load(path, version, temperature, analysis, names, values, count, model_name,
                        version == CORVEL_OSDI_VERSION_FROM_LIBRARY);
}

}  // extern "C"

/*
 * Finds defaults by setting up one device from a row of NaN, which means not given, and reading
 * every parameter back. The copying entry point looks the model up by id and hands the values out
 * only when that succeeded.
 */
#include "eval/param_defaults.h"

#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "common/float_mode.h"
#include "eval/device_setup.h"
#include "registry/registry.h"

namespace corvel {

Status parameter_defaults(const LoadedOsdi& model, std::vector<double>& values) {
    const size_t count = model.param_flags.size();
    const double none = std::numeric_limits<double>::quiet_NaN();
    try {
        const std::vector<double> row(count, none);
        std::vector<std::byte> model_data(model.model_size);
        // Kept apart from the instance read below, so nothing model setup writes here shows up in
        // the values.
        std::vector<std::byte> model_instance(model.instance_size);  // access's instance during model setup
        std::vector<std::byte> instance(model.instance_size);
        std::vector<int32_t> node_classes;
        values.assign(count, none);
        const ModelFloatMode mode;
        // The model block comes first because instance setup works against it.
        setup_model_block(model, row, model_data.data(), model_instance.data());
        setup_instance_block(model, row, model_data.data(), instance.data(), instance.size(), node_classes);
        for (size_t id = 0; id < count; ++id) {
            values[id] = read_parameter(model, instance.data(), model_data.data(),
                                        static_cast<uint32_t>(id));
        }
    } catch (const std::bad_alloc&) {
        return Status::exhausted("get_param_defaults: out of memory setting up a device of model '" +
                                 model.name + "'");
    }
    return {};
}

Status copy_parameter_defaults(uint32_t model_id, double* out) {
    const ModelLookup found = lookup_model(model_id);
    if (found.model == nullptr) {
        return Status::invalid("get_param_defaults: unknown model_id=" + std::to_string(model_id));
    }
    // An unknown model is refused before this, even with a null buffer; a known one succeeds here
    // without any setup.
    if (out == nullptr || found.model->param_flags.empty()) return {};
    std::vector<double> values;
    Status status = parameter_defaults(*found.model, values);
    // On failure the caller's buffer stays untouched.
    if (status.ok()) std::memcpy(out, values.data(), values.size() * sizeof(double));
    return status;
}

}  // namespace corvel

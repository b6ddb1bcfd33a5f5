/*
 * Sets up OSDI devices from rows of doubles and reads parameters back. A row is first screened by
 * integer_parameter_refusal; then the model half stores its parameters and runs setup_model, and
 * the instance half does the same with setup_instance against the finished model block. The
 * instance half ends by turning the model's collapse flags into node classes and a node mapping.
 * Both halves share the same parameter writer and error collection, and values cross into the
 * model's blocks as raw bytes.
 */
#include "eval/device_setup.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "osdi/node_collapse.h"

namespace corvel {
namespace {

// Compares by subtraction because offset + length could wrap around. For a block of 100 bytes,
// offset 96 with length 4 fits and length 5 does not.
bool fits(size_t offset, size_t length, size_t block_length) {
    return offset <= block_length && length <= block_length - offset;
}

// Writes the row's values for the parameters of one kind (model or
// instance). `ids` lists that kind's real and integer parameters in id order;
// a NaN leaves the parameter at its default and a null from access skips it.
void write_parameters(const LoadedOsdi& model, const std::vector<uint32_t>& ids,
                      std::span<const double> params, std::byte* model_data,
                      std::byte* instance_data, bool instance_kind) {
    // The instance flag makes access return the storage in the instance block; without it the
    // model block is addressed.
    const uint32_t access_flags = instance_kind ? ACCESS_FLAG_SET | ACCESS_FLAG_INSTANCE : ACCESS_FLAG_SET;
    for (const uint32_t id : ids) {
        // Stopping is right only because ids ascend: with 3 values and ids 0, 2, 5, the id 5 ends
        // the loop and any later id would be past the row as well.
        if (id >= params.size()) break;
        const double value = params[id];
        if (std::isnan(value)) continue;
        void* storage = model.access(instance_data, model_data, id, access_flags);
        if (storage == nullptr) continue;
        // Integer parameters have 4 bytes of storage, so writing the 8-byte double there would
        // overrun them.
        if ((model.param_flags[id] & PARA_TYPE_MASK) == PARA_TYPE_INT) {
            const int32_t stored = integer_parameter_value(value);
            std::memcpy(storage, &stored, sizeof stored);
        } else {
            std::memcpy(storage, &value, sizeof value);
        }
        // Marked only after a value was stored. A skipped parameter keeps its flag clear in the
        // zero-filled block, which is how setup tells it from a given one.
        if (instance_kind) {
            model.given_flag_instance(instance_data, id);
        } else {
            model.given_flag_model(model_data, id);
        }
    }
}

// Setup errors a model reports come in an array it allocated with malloc:
// copied out when the caller collects them, and freed either way.
void take_init_errors(OsdiInitInfo& info, std::vector<SetupError>* errors) {
    if (errors != nullptr && info.errors != nullptr) {
        for (uint32_t i = 0; i < info.num_errors; ++i) {
            errors->push_back({info.errors[i].parameter_id, info.errors[i].code});
        }
    }
    // Must be free, to match the model's malloc; it accepts null, so a setup without errors needs
    // no test. Clearing the pointer keeps the struct from naming released memory.
    std::free(info.errors);
    info.errors = nullptr;
}

}  // namespace

// Clamping comes first because converting an out-of-range double to int32_t is undefined. 3e9
// becomes 2147483647 and -2.7 becomes -2; a NaN would come out as the lower bound, since fmax
// returns its other argument, but write_parameters skips NaN beforehand.
int32_t integer_parameter_value(double value) {
    const double clamped = std::fmin(std::fmax(value, -2147483648.0), 2147483647.0);
    return static_cast<int32_t>(clamped);
}

// Stops at the first bad value, walking devices in order and, within a device, model parameters
// before instance ones. With 3 parameters per row, device 1 starts at params[3].
std::string integer_parameter_refusal(const LoadedOsdi& model, const double* params,
                                      size_t num_devices, size_t num_params) {
    // The id test comes first, so that row[id] is never read past a short row.
    const auto is_checked = [&](uint32_t id) {
        return id < num_params && (model.param_flags[id] & PARA_TYPE_MASK) == PARA_TYPE_INT;
    };
    // Rows without an integer column are not walked: a handle of many
    // devices and no parameter values has rows of width 0.
    const bool any = std::any_of(model.settable_model_params.begin(),
                                 model.settable_model_params.end(), is_checked) ||
                     std::any_of(model.settable_instance_params.begin(),
                                 model.settable_instance_params.end(), is_checked);
    if (!any) return {};
    for (size_t d = 0; d < num_devices; ++d) {
        const double* row = params + d * num_params;
        for (const std::vector<uint32_t>* ids :
             {&model.settable_model_params, &model.settable_instance_params}) {
            for (const uint32_t id : *ids) {
                if (!is_checked(id)) continue;
                const double value = row[id];
                // NaN: not given. Infinities fail the first test.
                if (std::isnan(value) ||
                    (std::trunc(value) == value && value >= -2147483648.0 && value <= 2147483647.0)) {
                    continue;
                }
                // to_chars writes the shortest text that reads back as the same double, at most 24
                // characters, so 32 are enough and the result needs no error test. It adds no
                // terminator, hence the length from written.ptr.
                char text[32];
                const auto written = std::to_chars(text, text + sizeof text, value);
                return "integer parameter '" + model.param_names[id] + "' of device " +
                       std::to_string(d) + " is " + std::string(text, written.ptr) +
                       ": it takes a whole number from -2147483648 to 2147483647";
            }
        }
    }
    return {};
}

// Parameters must be in place before setup_model runs, since setup works from the stored values
// and given flags.
void setup_model_block(const LoadedOsdi& model, std::span<const double> params,
                       std::byte* model_data, std::byte* instance_data,
                       std::vector<SetupError>* errors) {
    // The C struct takes non-const pointers, hence the casts over the loaded model's own lists.
    OsdiSimParas sim_params{const_cast<char**>(model.sim_param_name_ptrs.data()),
                            const_cast<double*>(model.sim_param_values.data()), nullptr, nullptr};
    write_parameters(model, model.settable_model_params, params, model_data, instance_data, false);
    OsdiInitInfo model_info{};
    model.setup_model(nullptr, model_data, &sim_params, &model_info);
    take_init_errors(model_info, errors);
}

// Needs a model block that setup_model_block has finished. The order inside matters too: identity
// mapping, parameters, setup_instance, and only then the collapse flags, which setup_instance
// sets.
void setup_instance_block(const LoadedOsdi& model, std::span<const double> params,
                          std::byte* model_data, std::byte* instance_data, size_t instance_length,
                          std::vector<int32_t>& node_classes, std::vector<SetupError>* errors,
                          const double* temperature) {
    const size_t n = model.num_nodes;
    const size_t mapping_bytes = n * sizeof(uint32_t);
    // The offset comes from the model, so it is tested against the block's real length before any
    // write. The result is kept for the second write at the end.
    const bool mapping_fits = fits(model.node_mapping_offset, mapping_bytes, instance_length);
    if (mapping_fits && n > 0) {
        // node_map is the identity 0..n-1; as uint32 it has the same bytes.
        std::memcpy(instance_data + model.node_mapping_offset, model.node_map.data(), mapping_bytes);
    }

    OsdiSimParas sim_params{const_cast<char**>(model.sim_param_name_ptrs.data()),
                            const_cast<double*>(model.sim_param_values.data()), nullptr, nullptr};
    write_parameters(model, model.settable_instance_params, params, model_data, instance_data, true);
    OsdiInitInfo instance_info{};
    model.setup_instance(nullptr, instance_data, model_data,
                         temperature != nullptr ? *temperature : model.temperature,
                         model.num_terminals,
                         &sim_params, &instance_info);
    take_init_errors(instance_info, errors);

    // The vector is reused between devices, so it is resized and reset here; classes of the
    // previous device must not leak into this one.
    node_classes.resize(n);
    reset_node_classes(node_classes);
    const auto& pairs = model.collapsible_pairs;
    for (size_t j = 0; j < pairs.size(); ++j) {
        // There is one flag byte per collapsible pair, and j + 1 bytes must fit to read flag j.
        // Later flags lie further on, so the first that does not fit ends the loop.
        if (!fits(model.collapsed_offset, j + 1, instance_length)) break;
        if (instance_data[model.collapsed_offset + j] != std::byte{0}) {
            merge_node_pair(node_classes, pairs[j].first, pairs[j].second);
        }
    }

    // Without room for the mapping the block is left alone, but node_classes is already complete
    // for the caller.
    if (!mapping_fits) return;
    for (size_t k = 0; k < n; ++k) {
        // A negative class is written as n, one past the last node index: with 4 nodes, a node of
        // class -1 maps to 4 and the others to 0 through 3.
        const uint32_t target = node_classes[k] >= 0 ? static_cast<uint32_t>(node_classes[k])
                                                     : static_cast<uint32_t>(n);
        std::memcpy(instance_data + model.node_mapping_offset + k * sizeof(uint32_t), &target,
                    sizeof target);
    }
}

// The model half comes first because setup_instance reads the model block. No temperature is
// passed, so the instance is set up at the load temperature.
void setup_device(const LoadedOsdi& model, std::span<const double> params, std::byte* model_data,
                  std::byte* instance_data, size_t instance_length,
                  std::vector<int32_t>& node_classes, std::vector<SetupError>* errors) {
    setup_model_block(model, params, model_data, instance_data, errors);
    setup_instance_block(model, params, model_data, instance_data, instance_length, node_classes,
                         errors);
}

double read_parameter(const LoadedOsdi& model, std::byte* instance_data, std::byte* model_data,
                      uint32_t id) {
    constexpr double none = std::numeric_limits<double>::quiet_NaN();
    // An id past the table gets flags 0 here only to avoid the read; the test below then returns
    // NaN for it.
    const uint32_t flags = id < model.param_flags.size() ? model.param_flags[id] : 0;
    const uint32_t kind = flags & PARA_KIND_MASK;
    const uint32_t type = flags & PARA_TYPE_MASK;
    if (id >= model.param_flags.size() || kind == PARA_KIND_OPVAR || type == PARA_TYPE_STR) return none;
    // Leaves out ACCESS_FLAG_SET, so this asks for the storage to read and not to assign.
    const uint32_t access_flags =
        kind == PARA_KIND_INST ? ACCESS_FLAG_READ | ACCESS_FLAG_INSTANCE : ACCESS_FLAG_READ;
    const void* storage = model.access(instance_data, model_data, id, access_flags);
    if (storage == nullptr) return none;
    if (type == PARA_TYPE_INT) {
        int32_t value;
        std::memcpy(&value, storage, sizeof value);
        // Every int32 value is exact as a double, so nothing is lost in the conversion.
        return value;
    }
    double value;
    std::memcpy(&value, storage, sizeof value);
    return value;
}

}  // namespace corvel

// Turning a row of parameter values into a set-up OSDI device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "eval/setup_error.h"
#include "osdi/loaded_osdi.h"

namespace corvel {

// Writes the row's parameters through the model's access function (NaN = not
// given), runs setup_model and setup_instance on the caller's zero-filled
// blocks, and writes the node mapping that results from the pairs the
// instance collapsed. `node_classes` is working space. The errors the model
// reports are appended to `errors` when it is given, model setup's first;
// either way the model's error arrays are freed.
void setup_device(const LoadedOsdi& model, std::span<const double> params, std::byte* model_data,
                  std::byte* instance_data, size_t instance_length,
                  std::vector<int32_t>& node_classes, std::vector<SetupError>* errors = nullptr);

// The two halves of setup_device. Devices whose model parameters are equal
// share one model block: setup_model_block sets it up once (the zero-filled
// `instance_data` only serves the access function), and setup_instance_block
// sets each device's instance up against it, reading it only, at
// `*temperature` (kelvin), or at the load temperature when it is null.
void setup_model_block(const LoadedOsdi& model, std::span<const double> params,
                       std::byte* model_data, std::byte* instance_data,
                       std::vector<SetupError>* errors = nullptr);
void setup_instance_block(const LoadedOsdi& model, std::span<const double> params,
                          std::byte* model_data, std::byte* instance_data, size_t instance_length,
                          std::vector<int32_t>& node_classes,
                          std::vector<SetupError>* errors = nullptr,
                          const double* temperature = nullptr);

// A parameter's value as the model's setup left it, read back through its
// access function (an instance parameter from `instance_data`): a real
// parameter's value, an integer one's as a double; NaN for a string
// parameter, an operating-point variable or one the model keeps no storage
// for.
double read_parameter(const LoadedOsdi& model, std::byte* instance_data, std::byte* model_data,
                      uint32_t id);

// The value stored for an integer parameter. Calls check their rows with
// integer_parameter_refusal first, so the value is whole and in range; it is
// clamped and truncated all the same rather than converted out of range.
int32_t integer_parameter_value(double value);

// Why the rows (num_devices x num_params, NaN = not given) cannot be set up:
// a value for an integer parameter that is not a whole number in int32's
// range, which the model would otherwise see silently truncated. Names the
// parameter, the device and the value; "" when every value fits.
std::string integer_parameter_refusal(const LoadedOsdi& model, const double* params,
                                      size_t num_devices, size_t num_params);

}  // namespace corvel

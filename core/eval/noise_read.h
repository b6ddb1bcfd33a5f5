// Reading a model's noise densities after a device's evaluation at its
// operating point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "osdi/loaded_osdi.h"

namespace corvel {

// What a noise evaluation asks for: the densities of every noise source of
// the model at `num_frequencies` frequencies (hertz), written per evaluated
// row as num_frequencies x num_sources doubles (frequency-major).
struct NoiseRequest {
    const double* frequencies = nullptr;
    size_t num_frequencies = 0;
    double* densities = nullptr;
};

// Empty when the request can be answered, else the refusal text: every
// frequency must be finite and not negative (NaN and infinities name the
// first offending index), and a model with noise sources must bind load_noise.
std::string check_noise_request(const LoadedOsdi& model, const NoiseRequest& request);

// True when the request has no value to write (no frequencies or no noise
// sources): the devices need not be evaluated at all.
bool noise_writes_nothing(const LoadedOsdi& model, const NoiseRequest& request);

// Writes row `row` of the densities: load_noise at each frequency, into a
// zeroed row, after the device's eval with the noise flags.
void read_noise(const LoadedOsdi& model, std::byte* model_data, std::byte* instance_data,
                const NoiseRequest& request, size_t row);

}  // namespace corvel

/*
 * Checks a noise request, tells whether it has anything to write, and fills one row of densities
 * per evaluated device. The check comes first: reading calls load_noise without testing the
 * pointer.
 */
#include "eval/noise_read.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace corvel {

std::string check_noise_request(const LoadedOsdi& model, const NoiseRequest& request) {
    for (size_t k = 0; k < request.num_frequencies; ++k) {
        const double f = request.frequencies[k];
        // -0.0 passes, because it does not compare below zero; read_noise turns it into +0.0.
        if (!std::isfinite(f) || f < 0.0) {
            char text[32] = "NaN";
            if (!std::isnan(f)) std::snprintf(text, sizeof text, "%g", f);
            return "frequency " + std::to_string(k) + " is " + text +
                   ": frequencies must be finite and not negative (hertz)";
        }
    }
    if (!model.noise_sources.empty() && model.load_noise == nullptr) {
        return "model '" + model.name + "' has " + std::to_string(model.noise_sources.size()) +
               " noise sources but no load_noise function";
    }
    return {};
}

bool noise_writes_nothing(const LoadedOsdi& model, const NoiseRequest& request) {
    return request.num_frequencies == 0 || model.noise_sources.empty();
}

void read_noise(const LoadedOsdi& model, std::byte* model_data, std::byte* instance_data,
                const NoiseRequest& request, size_t row) {
    const size_t sources = model.noise_sources.size();
    // With 3 frequencies and 4 sources, row 2 starts at element 24 and its second frequency at 28.
    double* out = request.densities + row * request.num_frequencies * sources;
    std::fill_n(out, request.num_frequencies * sources, 0.0);
    // A model without sources passes the check even when load_noise is null, so it must not reach
    // the call.
    if (sources == 0) return;
    for (size_t k = 0; k < request.num_frequencies; ++k) {
        // -0.0 + 0.0 is +0.0: a model dividing by the frequency answers for
        // -0 as for 0 (+inf, not -inf).
        model.load_noise(instance_data, model_data, request.frequencies[k] + 0.0, out + k * sources);
    }
}

}  // namespace corvel

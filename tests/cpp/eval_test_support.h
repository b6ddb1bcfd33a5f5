// Helpers for the evaluation tests: loading a test model with given settings,
// running a direct or handle batch into freshly allocated outputs, and
// setting the pool threshold for the length of a scope.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "corvel.h"
#include "test_support.h"

namespace corvel_test {

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double INF = std::numeric_limits<double>::infinity();

// A value no evaluation ever produces: outputs are pre-filled with it to see
// what a call wrote.
inline constexpr double SENTINEL = -123456.75;

struct SimParam {
    const char* name;
    double value;
};

// Loads test model `name` with the given settings and fails the test when
// the load does not succeed.
inline ModelMetadata load_with(std::string_view name, uint32_t analysis, double temperature = 300.0,
                               const std::vector<SimParam>& sim_params = {}) {
    std::vector<const char*> names;
    std::vector<double> values;
    for (const SimParam& p : sim_params) {
        names.push_back(p.name);
        values.push_back(p.value);
    }
    const ModelMetadata meta = load_osdi_library_with_simparams(
        model_path(name).c_str(), 4, temperature, analysis, names.empty() ? nullptr : names.data(),
        values.empty() ? nullptr : values.data(), names.size());
    EXPECT_TRUE(meta.success) << "loading " << name << ": " << last_error();
    return meta;
}

// The outputs of one batch call: `rows` rows of a model with `n` nodes and
// `s` state slots per row, all pre-filled with SENTINEL.
struct BatchOutputs {
    size_t n = 0;
    std::vector<double> currents, conductances, charges, capacitances, new_state;

    BatchOutputs(size_t rows, size_t nodes, size_t states)
        : n(nodes),
          currents(rows * nodes, SENTINEL),
          conductances(rows * nodes * nodes, SENTINEL),
          charges(rows * nodes, SENTINEL),
          capacitances(rows * nodes * nodes, SENTINEL),
          new_state(rows * states, SENTINEL) {}

    double current(size_t row, size_t i) const { return currents[row * n + i]; }
    double charge(size_t row, size_t i) const { return charges[row * n + i]; }
    double conductance(size_t row, size_t r, size_t c) const {
        return conductances[row * n * n + r * n + c];
    }
    double capacitance(size_t row, size_t r, size_t c) const {
        return capacitances[row * n * n + r * n + c];
    }

    // True when no value differs from SENTINEL, i.e. the call wrote nothing.
    bool untouched() const {
        for (const auto* v : {&currents, &conductances, &charges, &capacitances, &new_state}) {
            for (double x : *v) {
                if (std::memcmp(&x, &SENTINEL, sizeof x) != 0) return false;
            }
        }
        return true;
    }

    // Bitwise equality of every output array.
    bool same_bits(const BatchOutputs& other) const {
        const auto eq = [](const std::vector<double>& a, const std::vector<double>& b) {
            return a.size() == b.size() &&
                   (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
        };
        return eq(currents, other.currents) && eq(conductances, other.conductances) &&
               eq(charges, other.charges) && eq(capacitances, other.capacitances) &&
               eq(new_state, other.new_state);
    }
};

// One direct batch of voltages.size() / n devices (n > 0): `params` holds
// devices x num_params values, `voltages` devices x n. The residual variant
// passes no Jacobian arrays, so those keep SENTINEL.
inline BatchOutputs eval_direct(uint32_t model_id, size_t n, size_t num_params, size_t num_states,
                                const std::vector<double>& params,
                                const std::vector<double>& voltages, bool residual_only = false) {
    const size_t devices = voltages.size() / n;
    BatchOutputs out(devices, n, num_states);
    const std::vector<double> old_state(devices * num_states, 0.0);
    if (residual_only) {
        batched_osdi_residual_eval_ffi(model_id, devices, n, num_params, num_states,
                                       voltages.data(), params.data(), old_state.data(),
                                       out.currents.data(), out.charges.data(),
                                       out.new_state.data());
    } else {
        batched_osdi_eval_ffi(model_id, devices, n, num_params, num_states, voltages.data(),
                              params.data(), old_state.data(), out.currents.data(),
                              out.conductances.data(), out.charges.data(),
                              out.capacitances.data(), out.new_state.data());
    }
    return out;
}

// One handle evaluation of voltages.size() / n rows (n > 0).
inline BatchOutputs eval_handle(uint64_t handle, size_t n, size_t num_states,
                                const std::vector<double>& voltages, bool residual_only = false,
                                double old_state_value = 0.0) {
    const size_t rows = voltages.size() / n;
    BatchOutputs out(rows, n, num_states);
    const std::vector<double> old_state(rows * num_states, old_state_value);
    if (residual_only) {
        batched_osdi_residual_eval_handle_ffi(handle, rows, n, num_states, voltages.data(),
                                              old_state.data(), out.currents.data(),
                                              out.charges.data(), out.new_state.data());
    } else {
        batched_osdi_eval_handle_ffi(handle, rows, n, num_states, voltages.data(),
                                     old_state.data(), out.currents.data(),
                                     out.conductances.data(), out.charges.data(),
                                     out.capacitances.data(), out.new_state.data());
    }
    return out;
}

// Sets TAVRI_PARALLEL_THRESHOLD (or unsets it, for nullopt) until the end of
// the scope. Only for moments when no other thread reads the environment.
class ScopedThreshold {
public:
    explicit ScopedThreshold(std::optional<std::string> value) {
        const char* old = std::getenv(VARIABLE);
        if (old != nullptr) saved_ = old;
        apply(value);
    }
    // nullptr unsets the variable.
    explicit ScopedThreshold(const char* value)
        : ScopedThreshold(value != nullptr ? std::optional<std::string>(value) : std::nullopt) {}
    ScopedThreshold(const ScopedThreshold&) = delete;
    ScopedThreshold& operator=(const ScopedThreshold&) = delete;
    ~ScopedThreshold() { apply(saved_); }

private:
    static constexpr const char* VARIABLE = "TAVRI_PARALLEL_THRESHOLD";
    static void apply(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(VARIABLE, value->c_str(), 1);
        } else {
            ::unsetenv(VARIABLE);
        }
    }
    std::optional<std::string> saved_;
};

// Thresholds that send every batch of the tests serially or to the pool.
inline constexpr const char* ALWAYS_SERIAL = "1000000";
inline constexpr const char* ALWAYS_POOL = "0";

}  // namespace corvel_test

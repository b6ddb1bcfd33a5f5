// Measures, in one run and side by side, what a batch costs per device
// compared with the model's own evaluation of one set-up device:
//   model       the model's own calls on one set-up device (eval, residual
//               loads, Jacobian array writes into ready buffers): the floor
//               any host pays
//   handle      batched handle evaluation, serial and on the pool
//   direct      batched direct evaluation (setup on every call), serial and pool
// Only ratios are meaningful: the machine is shared and noisy.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "corvel.h"
#include "eval/device_setup.h"
#include "registry/registry.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class Fn>
double best_seconds(int repeats, Fn&& fn) {
    double best = 1e300;
    for (int i = 0; i < repeats; ++i) {
        const auto start = Clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

void set_threshold(const char* value) { setenv("TAVRI_PARALLEL_THRESHOLD", value, 1); }

}  // namespace

int main(int argc, char** argv) {
    const std::string model_name = argc > 1 ? argv[1] : "diode";
    const size_t devices = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20000;
    const std::string path = std::string(CORVEL_TEST_MODEL_DIR) + "/lib" + model_name + ".so";
    const ModelMetadata meta = load_osdi_library(path.c_str(), 4);
    if (!meta.success) return 1;
    const size_t n = meta.num_nodes, p = meta.num_params;

    std::vector<double> params(devices * p, NAN), voltages(devices * n);
    for (size_t d = 0; d < devices; ++d) {
        for (size_t k = 0; k < n; ++k) voltages[d * n + k] = 0.01 * static_cast<double>((d + k) % 70);
    }
    std::vector<double> currents(devices * n), charges(devices * n);
    std::vector<double> conductances(devices * n * n), capacitances(devices * n * n);
    double* no_state = nullptr;

    // The model's own cost: one set-up device evaluated again and again.
    double model_seconds = 0;
    {
        const corvel::ModelLookup found = corvel::lookup_model(meta.model_id);
        const corvel::LoadedOsdi& model = *found.model;
        std::vector<std::byte> model_data(model.model_size), instance_data(model.instance_size);
        std::vector<int32_t> classes;
        corvel::setup_device(model, {params.data(), p}, model_data.data(), instance_data.data(),
                             instance_data.size(), classes);
        std::vector<double> solve(n + 1), resist(n + 1), react(n + 1);
        std::vector<double> resist_jac(model.num_resist_jac), react_jac(model.num_react_jac);
        corvel::OsdiSimInfo info{};
        info.paras.names = const_cast<char**>(model.sim_param_name_ptrs.data());
        info.prev_solve = solve.data();
        info.flags = model.eval_flags_full;
        void* inst = instance_data.data();
        void* data = model_data.data();
        model_seconds = best_seconds(5, [&] {
            for (size_t d = 0; d < devices; ++d) {
                std::copy_n(voltages.data() + d * n, n, solve.begin());
                model.eval(nullptr, inst, data, &info);
                std::fill(resist.begin(), resist.end(), 0.0);
                model.load_residual_resist(inst, data, resist.data());
                model.write_jacobian_array_resist(inst, data, resist_jac.data());
                if (model.reactive_enabled) {
                    std::fill(react.begin(), react.end(), 0.0);
                    model.load_residual_react(inst, data, react.data());
                    model.write_jacobian_array_react(inst, data, react_jac.data());
                }
            }
        });
    }

    const uint64_t handle = osdi_setup_batch_ffi(meta.model_id, devices, p, params.data());
    const auto handle_eval = [&] {
        batched_osdi_eval_handle_ffi(handle, devices, n, 0, voltages.data(), no_state, currents.data(),
                                     conductances.data(), charges.data(), capacitances.data(), no_state);
    };
    const auto direct_eval = [&] {
        batched_osdi_eval_ffi(meta.model_id, devices, n, p, 0, voltages.data(), params.data(), no_state,
                              currents.data(), conductances.data(), charges.data(), capacitances.data(),
                              no_state);
    };
    set_threshold("18446744073709551615");
    const double handle_serial = best_seconds(5, handle_eval);
    const double direct_serial = best_seconds(5, direct_eval);
    set_threshold("0");
    const double handle_pool = best_seconds(5, handle_eval);
    const double direct_pool = best_seconds(5, direct_eval);
    osdi_free_handle_ffi(handle);

    const double per_device = model_seconds / static_cast<double>(devices);
    std::printf("model %s: %zu nodes, %zu devices, model evaluation %.1f ns/device\n",
                model_name.c_str(), n, devices, per_device * 1e9);
    std::printf("handle serial / model: %.2f\n", handle_serial / model_seconds);
    std::printf("direct serial / model: %.2f\n", direct_serial / model_seconds);
    std::printf("handle serial / handle pool (speed-up): %.2f\n", handle_serial / handle_pool);
    std::printf("direct serial / direct pool (speed-up): %.2f\n", direct_serial / direct_pool);
    return 0;
}

// Cost per device of every C path, side by side in one run, against the
// floor: what any host pays for the model library's own work (copy the
// prepared model and instance blocks, eval, residual loads, Jacobian reads,
// no dense rows). Prints CSV: model,devices,path,ns_per_device,faults_per_device.
// Only ratios within one run mean anything on a shared machine.
//
//   bench_eval <library> <version 0|3|4> <devices>...
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corvel.h"
#include "eval/device_setup.h"
#include "eval/eval_kernel.h"
#include "registry/registry.h"

namespace {

using Clock = std::chrono::steady_clock;

long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

struct Timing {
    double seconds;
    double faults;
};

template <class Fn>
Timing best(int repeats, Fn&& fn) {
    fn();  // warm the buffers and the pool
    double best_seconds = 1e300;
    const long faults_before = minor_faults();
    for (int i = 0; i < repeats; ++i) {
        const auto start = Clock::now();
        fn();
        best_seconds = std::min(best_seconds, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return {best_seconds, static_cast<double>(minor_faults() - faults_before) / repeats};
}

void set_threshold(const char* value) { setenv("TAVRI_PARALLEL_THRESHOLD", value, 1); }
constexpr const char* SERIAL = "18446744073709551615";
constexpr const char* POOL = "0";

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_eval <library> <version> <devices>...\n");
        return 2;
    }
    const std::string path = argv[1];
    const ModelMetadata meta = load_osdi_library(path.c_str(), static_cast<uint32_t>(std::atoi(argv[2])));
    if (!meta.success) {
        std::fprintf(stderr, "cannot load %s\n", path.c_str());
        return 1;
    }
    std::string name = path.substr(path.find_last_of('/') + 1);
    const size_t n = meta.num_nodes, p = meta.num_params;
    const size_t jr = get_resist_jac_pairs_len(meta.model_id), jc = get_react_jac_pairs_len(meta.model_id);

    for (int arg = 3; arg < argc; ++arg) {
        const size_t devices = std::strtoul(argv[arg], nullptr, 10);
        const int repeats = static_cast<int>(std::clamp<size_t>(4000000 / (devices * n + 1), 3, 200));
        std::vector<double> params(devices * p, NAN), voltages(devices * n);
        for (size_t d = 0; d < devices; ++d) {
            for (size_t k = 0; k < n; ++k) voltages[d * n + k] = 0.01 * static_cast<double>((d + 3 * k) % 70);
        }
        std::vector<double> currents(devices * n), charges(devices * n);
        std::vector<double> conductances(devices * n * n), capacitances(devices * n * n);
        std::vector<double> resist(devices * jr), react(devices * jc);
        std::vector<uint32_t> status(devices);
        std::vector<int32_t> mapping(devices * n);
        const auto row = [&](const char* label, const Timing& t) {
            std::printf("%s,%zu,\"%s\",%.2f,%.3f\n", name.c_str(), devices, label,
                        t.seconds / static_cast<double>(devices) * 1e9,
                        t.faults / static_cast<double>(devices));
            std::fflush(stdout);
        };

        // The floor, and the floor plus writing dense rows.
        const corvel::ModelLookup found = corvel::lookup_model(meta.model_id);
        const corvel::LoadedOsdi& model = *found.model;
        std::vector<std::byte> prepared_model(model.model_size), prepared_instance(model.instance_size);
        std::vector<int32_t> classes;
        corvel::setup_device(model, {params.data(), p}, prepared_model.data(), prepared_instance.data(),
                             prepared_instance.size(), classes);
        std::vector<std::byte> model_data(model.model_size), instance_data(model.instance_size);
        corvel::EvalBuffers buffers;
        const corvel::ModelCall call = corvel::plan_model_call(model, false);
        corvel::size_buffers(call, buffers);
        corvel::read_node_mapping(model, prepared_instance.data(), prepared_instance.size(), buffers);
        const auto floor = [&](bool dense) {
            for (size_t d = 0; d < devices; ++d) {
                std::memcpy(model_data.data(), prepared_model.data(), model.model_size);
                std::memcpy(instance_data.data(), prepared_instance.data(), model.instance_size);
                const std::span<const double> v{voltages.data() + d * n, n};
                corvel::call_model(call, model_data.data(), instance_data.data(), v, buffers);
                if (dense) {
                    const corvel::DeviceRows rows = corvel::zeroed_rows(
                        {currents.data(), conductances.data(), charges.data(), capacitances.data()}, d, n, false);
                    corvel::scatter_dense(model, buffers, v, false, rows);
                }
            }
        };
        row("floor", best(repeats, [&] { floor(false); }));
        row("floor+dense rows", best(repeats, [&] { floor(true); }));

        const uint64_t handle = osdi_setup_batch_ffi(meta.model_id, devices, p, params.data());
        for (const auto& [threads, threshold] : {std::pair{"1 thread", SERIAL}, std::pair{"pool", POOL}}) {
            set_threshold(threshold);
            const std::string suffix = std::string(", ") + threads;
            row(("handle dense" + suffix).c_str(), best(repeats, [&] {
                    batched_osdi_eval_handle_ffi(handle, devices, n, 0, voltages.data(), nullptr,
                                                 currents.data(), conductances.data(), charges.data(),
                                                 capacitances.data(), nullptr);
                }));
            row(("handle compact" + suffix).c_str(), best(repeats, [&] {
                    batched_osdi_eval_handle_compact_ffi(handle, devices, n, 0, voltages.data(), nullptr,
                                                         currents.data(), resist.data(), charges.data(),
                                                         react.data(), nullptr, status.data());
                }));
            row(("direct dense" + suffix).c_str(), best(repeats, [&] {
                    batched_osdi_eval_ffi(meta.model_id, devices, n, p, 0, voltages.data(), params.data(),
                                          nullptr, currents.data(), conductances.data(), charges.data(),
                                          capacitances.data(), nullptr);
                }));
            row(("direct compact" + suffix).c_str(), best(repeats, [&] {
                    batched_osdi_eval_compact_ffi(meta.model_id, devices, n, p, 0, voltages.data(),
                                                  params.data(), nullptr, currents.data(), resist.data(),
                                                  charges.data(), react.data(), nullptr, mapping.data(),
                                                  status.data());
                }));
        }
        osdi_free_handle_ffi(handle);
    }
    return 0;
}

// Cost per device of every C path, side by side in one run, against the
// floor: what any host pays for the model library's own work (copy the
// prepared model and instance blocks, eval, residual loads, Jacobian reads,
// no dense rows). Prints CSV rows
//   model,devices,path,ns_per_device,faults_per_device,allocations_per_call
// and, first, what a handle of 10,000 devices of one model card keeps
//   model,10000,"handle memory",bytes_per_device,instance_size,model_size
// Only ratios within one run mean anything on a shared machine: each path's
// 1-thread and pool calls alternate, so both see the same neighbours.
//
//   bench_eval <library> <version 0|3|4> <devices>...
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "corvel.h"
#include "eval/device_setup.h"
#include "eval/eval_kernel.h"
#include "handles/batch_handle.h"
#include "handles/handle_registry.h"
#include "registry/registry.h"

// Every heap allocation of the process, counted: the executable's malloc
// family takes precedence over libc's and forwards to glibc's own entry
// points. operator new and the pool's allocations come through here too.
std::atomic<long> allocations{0};

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
void* realloc(void* old, size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(old, size);
}
void* memalign(size_t alignment, size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
    void* block = memalign(alignment, size);
    if (block == nullptr) return 12;  // ENOMEM
    *out = block;
    return 0;
}
}

namespace {

using Clock = std::chrono::steady_clock;

long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

struct Timing {
    double seconds = 1e300;  // the best of the repeats
    long faults = 0;         // summed over the repeats
    long allocations = 0;
};

void set_threshold(const char* value) { setenv("TAVRI_PARALLEL_THRESHOLD", value, 1); }
constexpr const char* SERIAL = "18446744073709551615";
constexpr const char* POOL = "0";

void time_once(const std::function<void()>& fn, Timing& t) {
    const long faults_before = minor_faults();
    const long allocations_before = allocations.load();
    const auto start = Clock::now();
    fn();
    t.seconds = std::min(t.seconds, std::chrono::duration<double>(Clock::now() - start).count());
    t.allocations += allocations.load() - allocations_before;
    t.faults += minor_faults() - faults_before;
}

// The best of `repeats` calls of each function, taken in turns, after one
// call of each that warms the buffers and the pool.
template <size_t K>
std::array<Timing, K> side_by_side(int repeats, const std::array<std::function<void()>, K>& fns) {
    for (const auto& fn : fns) fn();
    std::array<Timing, K> out{};
    for (int i = 0; i < repeats; ++i) {
        for (size_t k = 0; k < K; ++k) time_once(fns[k], out[k]);
    }
    return out;
}

// The same call with a 1-thread threshold and with the pool, in turns.
std::array<Timing, 2> serial_and_pool(int repeats, const std::function<void()>& fn) {
    return side_by_side<2>(repeats, {[&] { set_threshold(SERIAL); fn(); },
                                     [&] { set_threshold(POOL); fn(); }});
}

// What a handle keeps per device: its model blocks (one per model card),
// instance blocks, card index and setup errors.
void print_handle_memory(const std::string& name, const ModelMetadata& meta, size_t devices) {
    const std::vector<double> params(devices * meta.num_params, NAN);
    const uint64_t handle = osdi_setup_batch_ffi(meta.model_id, devices, meta.num_params, params.data());
    const corvel::HandleLookup found_handle = corvel::lookup_handle(handle);
    const corvel::ModelLookup found_model = corvel::lookup_model(meta.model_id);
    if (found_handle.handle == nullptr || found_model.model == nullptr) return;
    const corvel::OsdiBatchHandle& h = *found_handle.handle;
    const corvel::LoadedOsdi& model = *found_model.model;
    const size_t bytes = h.num_cards * h.model_stride + h.num_devices * model.instance_size +
                         h.card_of_device.capacity() * sizeof(uint32_t) +
                         h.setup_errors.capacity() * sizeof(corvel::OsdiBatchHandle::SetupError);
    std::printf("%s,%zu,\"handle memory\",%.2f,%zu,%zu\n", name.c_str(), devices,
                static_cast<double>(bytes) / static_cast<double>(devices), model.instance_size,
                model.model_size);
    osdi_free_handle_ffi(handle);
}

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
    print_handle_memory(name, meta, 10000);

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
        const auto row = [&](const std::string& label, const Timing& t) {
            std::printf("%s,%zu,\"%s\",%.2f,%.3f,%.2f\n", name.c_str(), devices, label.c_str(),
                        t.seconds / static_cast<double>(devices) * 1e9,
                        static_cast<double>(t.faults) / repeats / static_cast<double>(devices),
                        static_cast<double>(t.allocations) / repeats);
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
        const auto floors = side_by_side<2>(repeats, {[&] { floor(false); }, [&] { floor(true); }});
        row("floor", floors[0]);
        row("floor+dense rows", floors[1]);

        const uint64_t handle = osdi_setup_batch_ffi(meta.model_id, devices, p, params.data());
        const std::pair<std::string, std::function<void()>> paths[] = {
            {"handle dense", [&] {
                 batched_osdi_eval_handle_ffi(handle, devices, n, 0, voltages.data(), nullptr,
                                              currents.data(), conductances.data(), charges.data(),
                                              capacitances.data(), nullptr);
             }},
            {"handle compact", [&] {
                 batched_osdi_eval_handle_compact_ffi(handle, devices, n, 0, voltages.data(), nullptr,
                                                      currents.data(), resist.data(), charges.data(),
                                                      react.data(), nullptr, status.data());
             }},
            {"direct dense", [&] {
                 batched_osdi_eval_ffi(meta.model_id, devices, n, p, 0, voltages.data(), params.data(),
                                       nullptr, currents.data(), conductances.data(), charges.data(),
                                       capacitances.data(), nullptr);
             }},
            {"direct compact", [&] {
                 batched_osdi_eval_compact_ffi(meta.model_id, devices, n, p, 0, voltages.data(),
                                               params.data(), nullptr, currents.data(), resist.data(),
                                               charges.data(), react.data(), nullptr, mapping.data(),
                                               status.data());
             }},
        };
        for (const auto& [label, fn] : paths) {
            const auto [serial, pool] = serial_and_pool(repeats, fn);
            row(label + ", 1 thread", serial);
            row(label + ", pool", pool);
        }

        osdi_free_handle_ffi(handle);
    }
    return 0;
}

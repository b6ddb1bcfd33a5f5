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
// For an OSDI 0.3 library, also the in-place floor of its pointer loads and,
// with CORVEL_BENCH_VIEW naming the osdi_04_view shim, the same library
// bound as 0.4 through it; then a digest of each one's compact results
//   model,devices,"results digest[, 0.4 view]",digest,0,0
//
//   bench_eval <library> <version 3|4> <devices>...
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

#include "common/parallel.h"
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

// What a simulator that keeps every device's instance data does with a
// pointer-loading (OSDI 0.3) library: the pointers are stored once, at
// setup, into each device's own rows of results, and an evaluation is eval,
// the residual loads and the Jacobian loads in place, with only the rows the
// loads add into zeroed. No copies. The floor for corvel's pointer path.
class PointerFloor {
public:
    PointerFloor(const corvel::LoadedOsdi& model, const corvel::ModelCall& call,
                 const std::vector<std::byte>& prepared_instance, std::byte* model_data,
                 const std::vector<double>& voltages, size_t devices)
        : model_(model), call_(call), model_data_(model_data), slots_(model.num_node_slots),
          jr_(model.num_resist_jac), jc_(model.num_react_jac),
          instances_(devices * model.instance_size), solve_(devices * slots_, 0.0),
          residuals_(2 * devices * slots_), resist_(devices * jr_), react_(devices * jc_),
          sinks_(devices), states_(devices * 2 * model.num_states) {
        const size_t n = model.num_nodes;
        for (size_t d = 0; d < devices; ++d) {
            std::byte* inst = instance(d);
            std::memcpy(inst, prepared_instance.data(), model.instance_size);
            std::copy_n(voltages.data() + d * n, n, solve_.data() + d * slots_);
            // Entries without the kind's flag add into the device's scratch value.
            const size_t entries = model.jacobian_react_ptr_offsets.size();
            for (size_t e = 0; e < entries; ++e) {
                double* to = &sinks_[d];
                std::memcpy(inst + model.jacobian_ptr_resist_offset + e * sizeof to, &to, sizeof to);
                if (model.jacobian_react_ptr_offsets[e] != corvel::OSDI_NO_OFFSET) {
                    std::memcpy(inst + model.jacobian_react_ptr_offsets[e], &to, sizeof to);
                }
            }
            for (size_t k = 0; k < model.resist_entry_ids.size(); ++k) {
                double* to = resist_.data() + d * jr_ + k;
                std::memcpy(inst + model.jacobian_ptr_resist_offset + model.resist_entry_ids[k] * sizeof to,
                            &to, sizeof to);
            }
            for (size_t k = 0; k < model.react_entry_ids.size(); ++k) {
                const uint32_t offset = model.jacobian_react_ptr_offsets[model.react_entry_ids[k]];
                double* to = react_.data() + d * jc_ + k;
                if (offset != corvel::OSDI_NO_OFFSET) std::memcpy(inst + offset, &to, sizeof to);
            }
        }
    }

    void evaluate(size_t begin, size_t end) {
        for (size_t d = begin; d < end; ++d) {
            std::byte* inst = instance(d);
            corvel::OsdiSimInfo info{};
            info.paras = {const_cast<char**>(model_.sim_param_name_ptrs.data()),
                          const_cast<double*>(model_.sim_param_values.data()), nullptr, nullptr};
            info.prev_solve = solve_.data() + d * slots_;
            if (model_.num_states > 0) {
                info.prev_state = states_.data() + d * 2 * model_.num_states;
                info.next_state = info.prev_state + model_.num_states;
            }
            info.flags = call_.flags;
            model_.eval(nullptr, inst, model_data_, &info);
            double* resist_residual = residuals_.data() + 2 * d * slots_;
            double* react_residual = resist_residual + slots_;
            std::fill_n(resist_residual, slots_, 0.0);
            model_.load_residual_resist(inst, model_data_, resist_residual);
            if (call_.react_residual) {
                std::fill_n(react_residual, slots_, 0.0);
                model_.load_residual_react(inst, model_data_, react_residual);
            }
            if (call_.resist_jacobian) {
                std::fill_n(resist_.data() + d * jr_, jr_, 0.0);
                model_.load_jacobian_resist(inst, model_data_);
            }
            if (call_.react_jacobian) {
                std::fill_n(react_.data() + d * jc_, jc_, 0.0);
                model_.load_jacobian_react(inst, model_data_, 1.0);
            }
        }
    }

private:
    std::byte* instance(size_t d) { return instances_.data() + d * model_.instance_size; }

    const corvel::LoadedOsdi& model_;
    const corvel::ModelCall& call_;
    std::byte* model_data_;
    size_t slots_, jr_, jc_;
    std::vector<std::byte> instances_;
    std::vector<double> solve_, residuals_, resist_, react_, sinks_, states_;
};

// A digest of result arrays, to show that two paths gave the same bits.
uint64_t digest(std::initializer_list<const std::vector<double>*> arrays) {
    uint64_t h = 1469598103934665603ull;
    for (const std::vector<double>* a : arrays) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(a->data());
        for (size_t i = 0; i < a->size() * sizeof(double); ++i) h = (h ^ bytes[i]) * 1099511628211ull;
    }
    return h;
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
    // The 0.4 view of a pointer-loading library (osdi_04_view), when
    // CORVEL_BENCH_VIEW names it.
    ModelMetadata view{};
    const char* view_path = std::getenv("CORVEL_BENCH_VIEW");
    if (view_path != nullptr && meta.osdi_version == 3) {
        setenv("CORVEL_BENCH_VIEW_TARGET", path.c_str(), 1);
        view = load_osdi_library(view_path, 4);
        if (!view.success) std::fprintf(stderr, "cannot load the 0.4 view %s\n", view_path);
    }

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
        const auto handle_compact = [&](uint64_t h) {
            batched_osdi_eval_handle_compact_ffi(h, devices, n, 0, voltages.data(), nullptr, currents.data(),
                                                 resist.data(), charges.data(), react.data(), nullptr,
                                                 status.data());
        };
        if (call.pointer_loads) {
            // corvel's pointer path against the in-place floor and, when the
            // 0.4 view loaded, against corvel's array-writer path on the same
            // model code: all taken in turns.
            PointerFloor in_place(model, call, prepared_instance, prepared_model.data(), voltages, devices);
            const uint64_t view_handle =
                view.success ? osdi_setup_batch_ffi(view.model_id, devices, p, params.data()) : 0;
            const auto timed = side_by_side<6>(
                repeats, {[&] { in_place.evaluate(0, devices); },
                          [&] {
                              corvel::for_each_chunk(devices, true, [&](size_t begin, size_t end) {
                                  in_place.evaluate(begin, end);
                              });
                          },
                          [&] { set_threshold(SERIAL); handle_compact(handle); },
                          [&] { set_threshold(POOL); handle_compact(handle); },
                          [&] { set_threshold(SERIAL); if (view_handle != 0) handle_compact(view_handle); },
                          [&] { set_threshold(POOL); if (view_handle != 0) handle_compact(view_handle); }});
            row("0.3 floor (pointer loads in place), 1 thread", timed[0]);
            row("0.3 floor (pointer loads in place), pool", timed[1]);
            row("0.3 path: handle compact, 1 thread", timed[2]);
            row("0.3 path: handle compact, pool", timed[3]);
            if (view_handle != 0) {
                row("0.4 view: handle compact, 1 thread", timed[4]);
                row("0.4 view: handle compact, pool", timed[5]);
                handle_compact(view_handle);
                std::printf("%s,%zu,\"results digest, 0.4 view\",%llu,0,0\n", name.c_str(), devices,
                            static_cast<unsigned long long>(digest({&currents, &resist, &charges, &react}) >> 12));
                osdi_free_handle_ffi(view_handle);
            }
        }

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
        // The compact results, so that runs of one model through different
        // bindings (0.3 pointers, a 0.4 view) can be checked for equal bits.
        handle_compact(handle);
        std::printf("%s,%zu,\"results digest\",%llu,0,0\n", name.c_str(), devices,
                    static_cast<unsigned long long>(digest({&currents, &resist, &charges, &react}) >> 12));

        osdi_free_handle_ffi(handle);
    }
    return 0;
}

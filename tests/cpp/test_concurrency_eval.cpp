// Evaluation from several threads at once, run under ThreadSanitizer: direct
// and handle batches below and above the pool threshold, on shared handles,
// while other threads load models and set up and free handles. Every result
// must equal the serial reference computed before the threads start.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "eval_test_support.h"

namespace {

using namespace corvel_test;

// The threshold the threads run with: batches of 8 rows stay on the calling
// thread, batches of 40 or more go to the pool.
constexpr const char* THRESHOLD = "16";
constexpr size_t SMALL = 8, LARGE = 40;
constexpr size_t DIODE_NODES = 3, DIODE_PARAMS = 5;
constexpr size_t PROBE_NODES = 10, PROBE_STATES = 2;

struct Batch {
    size_t n, width, states;
    std::vector<double> params, voltages;
};

Batch diode_batch(size_t devices, double scale) {
    Batch b{DIODE_NODES, DIODE_PARAMS, 0, {}, {}};
    for (size_t d = 0; d < devices; ++d) {
        const double rs = d % 3 == 0 ? NaN : 2.0 + static_cast<double>(d % 5);
        b.params.insert(b.params.end(), {1e-14 * (1 + d % 4), NaN, rs, NaN, 0.5 + 0.1 * (d % 7)});
        const double v = scale * 0.01 * static_cast<double>(d % 50);
        b.voltages.insert(b.voltages.end(), {v, -0.3 * v, 0.7 * v});
    }
    return b;
}

Batch collapse_batch() {
    Batch b{4, 1, 0, {}, {}};
    for (size_t d = 0; d < 32; ++d) {
        b.params.push_back(static_cast<double>(d));  // every combination of pairs
        for (size_t i = 0; i < 4; ++i) b.voltages.push_back(static_cast<double>(d + i));
    }
    return b;
}

Batch probe_batch(size_t devices) {
    Batch b{PROBE_NODES, 6, PROBE_STATES, {}, std::vector<double>(devices * PROBE_NODES, 0.5)};
    for (size_t d = 0; d < devices; ++d) {
        b.params.insert(b.params.end(), {1.0 + d, 2.0, NaN, 1.0, -0.5 * d, 2147483647.0});
    }
    return b;
}

// The varactor of an OSDI 0.3 library: its Jacobians come through pointers
// each thread stores into the instance data it evaluates in.
Batch varactor_batch(size_t devices) {
    Batch b{3, 5, 0, {}, {}};
    for (size_t d = 0; d < devices; ++d) {
        b.params.insert(b.params.end(), {100.0 + d, 1e-3, 1e-12, 1e-13 * (d % 3), 1.0 + d % 2});
        const double v = 0.05 * static_cast<double>(d % 20);
        b.voltages.insert(b.voltages.end(), {v, -0.5 * v, 0.25 * v});
    }
    return b;
}

BatchOutputs direct(uint32_t model, const Batch& b, bool residual_only = false) {
    return eval_direct(model, b.n, b.width, b.states, b.params, b.voltages, residual_only);
}

// R rows of a handle over the batch's devices: the batch's voltages repeated.
std::vector<double> repeated(const std::vector<double>& voltages, size_t times) {
    std::vector<double> out;
    for (size_t k = 0; k < times; ++k) out.insert(out.end(), voltages.begin(), voltages.end());
    return out;
}

TEST(ConcurrentEvaluation, MixedWorkloadMatchesSerialReference) {
    const ModelMetadata diode = load_with("diode", 2);
    const ModelMetadata collapse = load_with("collapse", 1);
    const ModelMetadata probe = load_with("probe", 1);
    const ModelMetadata pointers = load_osdi_library_model(
        model_path("revisions_03").c_str(), 3, "varactor", 300.0, 1, nullptr, nullptr, 0);
    ASSERT_TRUE(pointers.success);
    const Batch varactors = varactor_batch(LARGE);
    const Batch small = diode_batch(SMALL, 1.0), large = diode_batch(LARGE, 2.0);
    const Batch masks = collapse_batch(), probes = probe_batch(LARGE);

    // Handles evaluated by several threads at once.
    const uint64_t shared_small = osdi_setup_batch_ffi(diode.model_id, SMALL, DIODE_PARAMS,
                                                       small.params.data());
    const uint64_t shared_probe =
        osdi_setup_batch_ffi(probe.model_id, LARGE, probes.width, probes.params.data());
    ASSERT_NE(shared_small, 0u);
    ASSERT_NE(shared_probe, 0u);
    const uint64_t shared_varactors =
        osdi_setup_batch_ffi(pointers.model_id, LARGE, varactors.width, varactors.params.data());
    ASSERT_NE(shared_varactors, 0u);
    const std::vector<double> small_rows = repeated(small.voltages, 6);  // 48 rows: pool

    // Serial references, before any other thread runs.
    struct Reference {
        BatchOutputs small, large, large_residual, masks, probes, handle_small, handle_rows,
            handle_probe, varactors, handle_varactors;
    };
    const Reference ref = [&] {
        const ScopedThreshold serial(ALWAYS_SERIAL);
        return Reference{
            direct(diode.model_id, small),
            direct(diode.model_id, large),
            direct(diode.model_id, large, true),
            direct(collapse.model_id, masks),
            direct(probe.model_id, probes),
            eval_handle(shared_small, DIODE_NODES, 0, small.voltages),
            eval_handle(shared_small, DIODE_NODES, 0, small_rows),
            eval_handle(shared_probe, PROBE_NODES, PROBE_STATES, probes.voltages, true),
            direct(pointers.model_id, varactors),
            eval_handle(shared_varactors, 3, 0, varactors.voltages),
        };
    }();
    ASSERT_TRUE(ref.large.same_bits(direct(diode.model_id, large)));  // sanity: deterministic

    // Set once, before the threads start; restored after they are joined.
    const ScopedThreshold threshold(THRESHOLD);
    std::atomic<int> mismatches{0}, failures{0};
    const auto check = [&](bool ok) {
        if (!ok) mismatches.fetch_add(1, std::memory_order_relaxed);
    };

    const auto evaluator = [&](int rounds) {
        for (int i = 0; i < rounds; ++i) {
            check(direct(diode.model_id, small).same_bits(ref.small));
            check(direct(diode.model_id, large).same_bits(ref.large));
            check(direct(diode.model_id, large, true).same_bits(ref.large_residual));
            check(direct(collapse.model_id, masks).same_bits(ref.masks));
            check(direct(probe.model_id, probes).same_bits(ref.probes));
            check(eval_handle(shared_small, DIODE_NODES, 0, small.voltages).same_bits(ref.handle_small));
            check(eval_handle(shared_small, DIODE_NODES, 0, small_rows).same_bits(ref.handle_rows));
            check(eval_handle(shared_probe, PROBE_NODES, PROBE_STATES, probes.voltages, true)
                      .same_bits(ref.handle_probe));
            check(direct(pointers.model_id, varactors).same_bits(ref.varactors));
            check(eval_handle(shared_varactors, 3, 0, varactors.voltages).same_bits(ref.handle_varactors));
        }
    };

    // Loads register new models (write side of the registry) while batches
    // hold its read side; each new model is evaluated at once.
    const auto loader = [&](int rounds) {
        for (int i = 0; i < rounds; ++i) {
            const char* name = i % 2 == 0 ? "resistor" : "diode";
            const ModelMetadata m =
                load_osdi_library_with_analysis(model_path(name).c_str(), 4, 300.0, 2);
            if (!m.success || osdi_model_num_nodes(m.model_id) != m.num_nodes) {
                failures.fetch_add(1);
                continue;
            }
            if (i % 2 == 1) {
                check(direct(m.model_id, small).same_bits(ref.small));
            } else {
                const BatchOutputs r = eval_direct(m.model_id, 2, 2, 0, {250, 2}, {1, 0});
                check(r.current(0, 0) == 2.0 / 250 && r.current(0, 1) == -2.0 / 250);
            }
        }
    };

    // Handles come and go (write side of the handle registry) while others
    // are evaluated.
    const auto churner = [&](int rounds) {
        for (int i = 0; i < rounds; ++i) {
            const Batch& b = i % 2 == 0 ? small : large;
            const size_t devices = b.voltages.size() / DIODE_NODES;
            const uint64_t h =
                osdi_setup_batch_ffi(diode.model_id, devices, DIODE_PARAMS, b.params.data());
            if (h == 0 || osdi_handle_num_devices(h) != devices) {
                failures.fetch_add(1);
                continue;
            }
            const BatchOutputs& expected = i % 2 == 0 ? ref.small : ref.large;
            check(eval_handle(h, DIODE_NODES, 0, b.voltages).same_bits(expected));
            osdi_free_handle_ffi(h);
            osdi_free_handle_ffi(h);
            if (osdi_handle_num_devices(h) != 0) failures.fetch_add(1);
        }
    };

    std::vector<std::thread> threads;
    threads.emplace_back(evaluator, 25);
    threads.emplace_back(evaluator, 25);
    threads.emplace_back(loader, 20);
    threads.emplace_back(churner, 30);
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    osdi_free_handle_ffi(shared_small);
    osdi_free_handle_ffi(shared_probe);
    osdi_free_handle_ffi(shared_varactors);
}

// Many threads evaluating one handle on the pool at once: rows of the same
// device run on different workers, each on its own scratch copy.
TEST(ConcurrentEvaluation, OneHandleFromManyThreads) {
    const ModelMetadata collapse = load_with("collapse", 1);
    const Batch masks = collapse_batch();
    const uint64_t handle = osdi_setup_batch_ffi(collapse.model_id, 32, 1, masks.params.data());
    ASSERT_NE(handle, 0u);
    const std::vector<double> rows = repeated(masks.voltages, 4);
    const BatchOutputs reference = [&] {
        const ScopedThreshold serial(ALWAYS_SERIAL);
        return eval_handle(handle, 4, 0, rows);
    }();

    const ScopedThreshold threshold(THRESHOLD);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                if (!eval_handle(handle, 4, 0, rows).same_bits(reference)) mismatches.fetch_add(1);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
    osdi_free_handle_ffi(handle);
}

}  // namespace

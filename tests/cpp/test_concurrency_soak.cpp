// A soak run under ThreadSanitizer: for about two seconds, threads evaluate
// direct and handle batches through the dense and compact entry points while
// others load models and set up and free handles. Every result must equal,
// bit for bit, the serial reference computed before the threads start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "eval_test_support.h"

namespace {

using namespace corvel_test;

// The handle calls evaluate 3 * 40 = 120 rows, so they too exceed the threshold of 16.
constexpr size_t DEVICES = 40;  // above the threshold below: the pool runs them
constexpr size_t NODES = 3, PARAMS = 5;
constexpr auto SOAK = std::chrono::seconds(2);
// Caps the loader thread, since its models pile up for the rest of the process; at the cap it
// stops before the time is up.
constexpr int MAX_LOADS = 200;  // every load stays registered

// The outputs of one compact call, pre-filled so unwritten values show.
struct CompactOutputs {
    // new_state is never sized: the calls below pass 0 states and a null pointer for it, so two
    // results compare equal there as empty vectors.
    std::vector<double> currents, resist, charges, react, new_state;
    std::vector<int32_t> mapping;
    std::vector<uint32_t> status;

    // The Jacobian lengths are asked of the model, so rows must be the row count of the call that
    // fills these buffers. For 40 rows, currents holds 40 * 3 = 120 values.
    CompactOutputs(size_t rows, uint32_t model_id)
        : currents(rows * NODES, SENTINEL),
          resist(rows * get_resist_jac_pairs_len(model_id), SENTINEL),
          charges(rows * NODES, SENTINEL),
          react(rows * get_react_jac_pairs_len(model_id), SENTINEL),
          mapping(rows * NODES, -7),
          status(rows, 0xDEADu) {}

    // Compares bytes rather than values: a NaN equals a NaN of the same bits, while 0.0 and -0.0
    // differ. With == on doubles both would come out the other way.
    bool operator==(const CompactOutputs& o) const {
        const auto eq = [](const auto& a, const auto& b) {
            // Sizes go first so that memcmp never reads past the shorter vector; the empty test
            // keeps a possibly null data() away from it.
            return a.size() == b.size() &&
                   (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0);
        };
        return eq(currents, o.currents) && eq(resist, o.resist) && eq(charges, o.charges) &&
               eq(react, o.react) && eq(new_state, o.new_state) && eq(mapping, o.mapping) &&
               eq(status, o.status);
    }
};

// The columns repeat with different periods (4, 3, 5 and 7), so neighbouring devices differ and a
// result written to the wrong device shows. Device 0 gets {1e-14, NaN, NaN, NaN, 0.5}, device 1
// gets {2e-14, NaN, 3.0, NaN, 0.6}.
std::vector<double> diode_params() {
    std::vector<double> p;
    for (size_t d = 0; d < DEVICES; ++d) {
        const double rs = d % 3 == 0 ? NaN : 2.0 + static_cast<double>(d % 5);
        p.insert(p.end(), {1e-14 * (1 + d % 4), NaN, rs, NaN, 0.5 + 0.1 * (d % 7)});
    }
    return p;
}

// x climbs from 0 to 0.78 over 61 rows and then starts again. Row 1 is {0.013, -0.0052, 0.0078}.
std::vector<double> diode_voltages(size_t rows) {
    std::vector<double> v;
    for (size_t r = 0; r < rows; ++r) {
        const double x = 0.013 * static_cast<double>(r % 61);
        v.insert(v.end(), {x, -0.4 * x, 0.6 * x});
    }
    return v;
}

CompactOutputs direct_compact(uint32_t model, const std::vector<double>& params,
                              const std::vector<double>& voltages) {
    CompactOutputs out(DEVICES, model);
    batched_osdi_eval_compact_ffi(model, DEVICES, NODES, PARAMS, 0, voltages.data(),
                                  params.data(), nullptr, out.currents.data(), out.resist.data(),
                                  out.charges.data(), out.react.data(), nullptr,
                                  out.mapping.data(), out.status.data());
    return out;
}

CompactOutputs handle_compact(uint64_t handle, uint32_t model,
                              const std::vector<double>& voltages) {
    // 360 voltages over 3 nodes make 120 rows.
    const size_t rows = voltages.size() / NODES;
    CompactOutputs out(rows, model);
    out.mapping.clear();  // handles give the mapping once, at setup
    batched_osdi_eval_handle_compact_ffi(handle, rows, NODES, 0, voltages.data(), nullptr,
                                         out.currents.data(), out.resist.data(),
                                         out.charges.data(), out.react.data(), nullptr,
                                         out.status.data());
    return out;
}

TEST(ConcurrencySoak, EvaluationLoadingAndHandleChurnMatchSerialReference) {
    const ModelMetadata diode = load_with("diode", 2);
    // The buffers and strides in this test are built from the constants, so a model of another
    // shape must stop it here.
    ASSERT_EQ(diode.num_nodes, NODES);
    ASSERT_EQ(diode.num_params, PARAMS);
    const std::vector<double> params = diode_params();
    const std::vector<double> voltages = diode_voltages(DEVICES);
    const std::vector<double> rows = diode_voltages(3 * DEVICES);  // three rows per device
    const uint64_t shared = osdi_setup_batch_ffi(diode.model_id, DEVICES, PARAMS, params.data());
    ASSERT_NE(shared, 0u);

    // The initialiser below fills these by position, so the two orders must stay the same.
    struct Reference {
        BatchOutputs dense, residual, handle_dense;
        CompactOutputs compact, handle_compact;
    };
    const Reference ref = [&] {
        // Destroyed when the lambda returns, before the pooled threshold is set below, so the two
        // settings never overlap.
        const ScopedThreshold serial(ALWAYS_SERIAL);
        return Reference{
            eval_direct(diode.model_id, NODES, PARAMS, 0, params, voltages),
            eval_direct(diode.model_id, NODES, PARAMS, 0, params, voltages, true),
            eval_handle(shared, NODES, 0, rows),
            direct_compact(diode.model_id, params, voltages),
            handle_compact(shared, diode.model_id, rows),
        };
    }();
    // Calls that wrote nothing would otherwise match a reference that was never written either.
    ASSERT_FALSE(ref.dense.untouched());

    // Set before the threads start and kept until after they are joined.
    const ScopedThreshold threshold("16");
    std::atomic<int> mismatches{0}, failures{0};
    std::atomic<long> evaluations{0};
    const auto check = [&](bool ok) {
        // Relaxed is enough: the counts are read after the joins, and these additions put no
        // ordering between threads that could hide a race from ThreadSanitizer.
        evaluations.fetch_add(1, std::memory_order_relaxed);
        if (!ok) mismatches.fetch_add(1, std::memory_order_relaxed);
    };
    const auto until = std::chrono::steady_clock::now() + SOAK;
    // Round 0 runs whatever the clock says, so each loop does its work at least once even on a
    // slow start. The time is checked between rounds only, so a round in progress finishes late.
    const auto running = [&](int round) {
        return round == 0 || std::chrono::steady_clock::now() < until;
    };

    const auto evaluator = [&](uint32_t model, uint64_t handle) {
        for (int i = 0; running(i); ++i) {
            check(eval_direct(model, NODES, PARAMS, 0, params, voltages).same_bits(ref.dense));
            check(eval_direct(model, NODES, PARAMS, 0, params, voltages, true)
                      .same_bits(ref.residual));
            check(direct_compact(model, params, voltages) == ref.compact);
            check(eval_handle(handle, NODES, 0, rows).same_bits(ref.handle_dense));
            check(handle_compact(handle, model, rows) == ref.handle_compact);
        }
    };

    // Each load registers a new model while batches hold the registry; the
    // new model must evaluate like the first one.
    const auto loader = [&] {
        for (int i = 0; i < MAX_LOADS && running(i); ++i) {
            const ModelMetadata m =
                load_osdi_library_with_analysis(model_path("diode").c_str(), 4, 300.0, 2);
            if (!m.success || osdi_model_num_nodes(m.model_id) != NODES) {
                failures.fetch_add(1);
                continue;
            }
            // The output buffers are sized from the new model's id, so a different Jacobian length
            // counts as a mismatch too.
            check(direct_compact(m.model_id, params, voltages) == ref.compact);
        }
    };

    // Handles are set up, evaluated both ways and freed while others are
    // evaluated.
    const auto churner = [&] {
        for (int i = 0; running(i); ++i) {
            const uint64_t h =
                osdi_setup_batch_ffi(diode.model_id, DEVICES, PARAMS, params.data());
            if (h == 0 || osdi_handle_num_devices(h) != DEVICES) {
                failures.fetch_add(1);
                continue;
            }
            // This handle belongs to this thread alone, and both evaluations return before it is
            // freed.
            check(handle_compact(h, diode.model_id, rows) == ref.handle_compact);
            check(eval_handle(h, NODES, 0, rows).same_bits(ref.handle_dense));
            osdi_free_handle_ffi(h);
            // A freed handle must report 0 devices.
            if (osdi_handle_num_devices(h) != 0) failures.fetch_add(1);
        }
    };

    std::vector<std::thread> threads;
    // Two evaluators use the same handle and model at once, so calls overlap on shared records as
    // well as on separate ones.
    threads.emplace_back(evaluator, diode.model_id, shared);
    threads.emplace_back(evaluator, diode.model_id, shared);
    threads.emplace_back(loader);
    threads.emplace_back(churner);
    // The lambdas refer to locals of this test, so every thread must end before those are read or
    // destroyed.
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(mismatches.load(), 0) << "of " << evaluations.load() << " evaluations";
    EXPECT_EQ(failures.load(), 0);
    RecordProperty("evaluations", static_cast<int>(evaluations.load()));
    // Freed only now, as the evaluators used it until they were joined.
    osdi_free_handle_ffi(shared);
}

}  // namespace

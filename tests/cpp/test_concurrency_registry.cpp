// The registries' locks are held for a lookup only: loads, batch setups and
// frees go ahead while evaluations run, and a handle freed under a running
// evaluation lives until that evaluation is done. The gate test model holds
// evaluations inside its eval for as long as the test wants, which makes the
// overlap certain rather than likely.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <dlfcn.h>
#include <memory>
#include <thread>
#include <vector>

#include "eval/direct_batch.h"
#include "eval_test_support.h"
#include "handles/handle_eval.h"
#include "handles/handle_registry.h"

namespace {

using namespace corvel_test;

// The gate model's exported switch and counter (C11 atomics of the same
// representation as the plain integers).
struct Gate {
    int* closed = nullptr;
    unsigned* entered = nullptr;

    explicit Gate(const std::string& path) {
        void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (library == nullptr) return;
        closed = static_cast<int*>(dlsym(library, "gate_closed"));
        entered = static_cast<unsigned*>(dlsym(library, "gate_entered"));
        dlclose(library);  // the core's own reference keeps it loaded
    }
    void close() { __atomic_store_n(closed, 1, __ATOMIC_SEQ_CST); }
    void open() { __atomic_store_n(closed, 0, __ATOMIC_SEQ_CST); }
    void wait_for(unsigned callers) const {
        while (__atomic_load_n(entered, __ATOMIC_SEQ_CST) < callers) std::this_thread::yield();
    }
};

TEST(RegistryLocks, LoadSetupAndFreeGoAheadWhileEvaluationsAreInsideTheModel) {
    const ModelMetadata gate_model = load_model("gate");
    ASSERT_TRUE(gate_model.success) << last_error();
    Gate gate(model_path("gate"));
    ASSERT_NE(gate.closed, nullptr);
    ASSERT_NE(gate.entered, nullptr);

    // Two devices whose eval returns 0 and FATAL | STOP.
    const std::vector<double> ret = {0.0, 10.0};
    const uint64_t handle = osdi_setup_batch_ffi(gate_model.model_id, 2, 1, ret.data());
    ASSERT_NE(handle, 0u);
    std::weak_ptr<const corvel::OsdiBatchHandle> record = corvel::lookup_handle(handle).handle;

    gate.close();
    const std::vector<double> voltages = {0.25, 0.5};
    std::vector<double> currents(2, SENTINEL), conductances(2, SENTINEL), charges(2, SENTINEL),
        capacitances(2, SENTINEL);
    std::vector<uint32_t> status(2, 0xFFFFFFFF);
    corvel::Status handle_status = corvel::Status::invalid("not run");
    std::thread handle_eval([&] {
        handle_status = corvel::run_handle_eval(
            "batched_osdi_eval_handle", handle, {2, 1, 0, voltages.data(),
                     corvel::dense_outputs({currents.data(), conductances.data(), charges.data(),
                                            capacitances.data()},
                                           nullptr, false, nullptr, status.data())});
    });
    BatchOutputs direct_out(1, 1, 0);
    std::thread direct_eval([&] {
        direct_out = eval_direct(gate_model.model_id, 1, 1, 0, {NaN}, {0.75});
    });
    gate.wait_for(2);

    // Both evaluations are now inside the model. Each of these returns
    // without waiting for them.
    osdi_free_handle_ffi(handle);
    EXPECT_EQ(osdi_handle_num_devices(handle), 0u);
    EXPECT_FALSE(record.expired()) << "the running evaluation keeps the freed handle alive";
    const ModelMetadata loaded = load_model("resistor");
    EXPECT_TRUE(loaded.success) << last_error();
    const std::vector<double> r_params = {NaN, NaN, NaN, NaN};
    const uint64_t other = osdi_setup_batch_ffi(loaded.model_id, 2, 2, r_params.data());
    EXPECT_NE(other, 0u);
    osdi_free_handle_ffi(other);

    gate.open();
    handle_eval.join();
    direct_eval.join();
    EXPECT_TRUE(record.expired()) << "the last user of a freed handle frees it";
    EXPECT_TRUE(handle_status.ok()) << handle_status.message;
    EXPECT_EQ(currents, voltages);
    EXPECT_EQ(status, (std::vector<uint32_t>{0u, 10u}));
    EXPECT_EQ(direct_out.current(0, 0), 0.75);
}

TEST(RegistryLocks, EvaluatingAFreedHandleIsRefusedWithItsReason) {
    const ModelMetadata gate_model = load_model("gate");
    const std::vector<double> ret = {NaN};
    const uint64_t handle = osdi_setup_batch_ffi(gate_model.model_id, 1, 1, ret.data());
    osdi_free_handle_ffi(handle);
    std::vector<double> out(1, SENTINEL);
    const double v = 1.0;
    const corvel::Status status = corvel::run_handle_eval(
        "batched_osdi_eval_handle", handle, {1, 1, 0, &v,
                 corvel::dense_outputs({out.data(), out.data(), out.data(), out.data()}, nullptr,
                                       false)});
    EXPECT_EQ(status.code, corvel::StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message, "batched_osdi_eval_handle: unknown handle_id=" + std::to_string(handle));
    EXPECT_EQ(out[0], SENTINEL);
}

// What a new user tried: three threads evaluating a large batch nonstop while
// a fourth sets up and frees a small batch and loads a model. Every one of the
// fourth thread's calls returns; their latencies are printed for the record
// (not asserted: the machines are shared).
TEST(RegistryLocks, SetupFreeAndLoadCompleteUnderNonstopEvaluation) {
    const ModelMetadata diode = load_with("diode", 1);
    constexpr size_t LARGE = 512, SMALL = 4, CYCLES = 40;
    std::vector<double> params(LARGE * 5, NaN), voltages(LARGE * 3);
    for (size_t i = 0; i < voltages.size(); ++i) voltages[i] = 0.001 * static_cast<double>(i % 700);
    const uint64_t large = osdi_setup_batch_ffi(diode.model_id, LARGE, 5, params.data());
    ASSERT_NE(large, 0u);

    std::atomic<bool> stop{false};
    std::atomic<size_t> evaluations{0};
    std::vector<std::thread> evaluators;
    for (int t = 0; t < 3; ++t) {
        evaluators.emplace_back([&, t] {
            while (!stop.load()) {
                if (t == 0) {
                    eval_direct(diode.model_id, 3, 5, 0, params, voltages);
                } else {
                    eval_handle(large, 3, 0, voltages);
                }
                evaluations.fetch_add(1);
            }
        });
    }
    while (evaluations.load() < 3) std::this_thread::yield();

    using clock = std::chrono::steady_clock;
    std::vector<double> setup_free_us, load_us;
    for (size_t k = 0; k < CYCLES; ++k) {
        const auto t0 = clock::now();
        const uint64_t small = osdi_setup_batch_ffi(diode.model_id, SMALL, 5, params.data());
        osdi_free_handle_ffi(small);
        const auto t1 = clock::now();
        EXPECT_NE(small, 0u);
        setup_free_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        if (k % 8 == 0) {
            const auto t2 = clock::now();
            EXPECT_TRUE(load_model("resistor").success);
            load_us.push_back(
                std::chrono::duration<double, std::micro>(clock::now() - t2).count());
        }
    }
    stop.store(true);
    for (std::thread& t : evaluators) t.join();
    osdi_free_handle_ffi(large);

    const auto summary = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return std::make_pair(v[v.size() / 2], v.back());
    };
    const auto [sf_median, sf_max] = summary(setup_free_us);
    const auto [load_median, load_max] = summary(load_us);
    std::printf("under nonstop evaluation (%zu batches evaluated): setup+free of %zu devices "
                "median %.1f us, max %.1f us; load median %.1f us, max %.1f us\n",
                evaluations.load(), SMALL, sf_median, sf_max, load_median, load_max);
}

}  // namespace

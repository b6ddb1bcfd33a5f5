// Long-running cycles must not grow the process: resident memory stays flat
// over many batch setups and frees and over many direct evaluations of a
// model that reports setup errors, and a library that fails to load is
// unmapped again.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

#include "corvel.h"
#include "test_support.h"

namespace {

using corvel_test::load_model;
using corvel_test::model_path;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

// Sanitizer runtimes hold freed memory in quarantine, so resident size says
// nothing there (and their own leak checker covers these paths).
#define SKIP_WHEN_SANITIZED()                                                        \
    do {                                                                             \
        if (SANITIZED) GTEST_SKIP() << "resident size is meaningless under sanitizers"; \
    } while (0)

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double MiB = 1024.0 * 1024.0;
// Growth allowed after the warm-up: well above allocator noise, yet a leak of
// about 90 bytes per setup/free cycle or 9 bytes per evaluated device exceeds
// it over the counts below.
constexpr double GROWTH_BOUND = 8 * MiB;

// The process's resident size in bytes (second field of /proc/self/statm).
double resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    unsigned long long size = 0, resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// mosfet: 6 nodes, 12 parameters, no states; instance parameter 10 is w,
// which setup_instance reports when it is <= 0.
constexpr size_t MOS_NODES = 6;
constexpr size_t MOS_PARAMS = 12;
constexpr size_t MOS_W = 10;

// `devices` parameter rows, every other one with a negative w.
std::vector<double> mosfet_rows(size_t devices) {
    std::vector<double> rows(devices * MOS_PARAMS, NaN);
    for (size_t d = 0; d < devices; d += 2) rows[d * MOS_PARAMS + MOS_W] = -1e-6;
    return rows;
}

// Runs `cycle` `warmup` times, then `count` times, and returns the resident
// growth over the second run.
template <class Cycle>
double growth_over(size_t warmup, size_t count, Cycle cycle) {
    for (size_t i = 0; i < warmup; ++i) cycle();
    const double before = resident_bytes();
    for (size_t i = 0; i < count; ++i) cycle();
    return resident_bytes() - before;
}

TEST(Leaks, SetupAndFreeCyclesKeepResidentSizeFlat) {
    SKIP_WHEN_SANITIZED();
    const ModelMetadata m = load_model("mosfet");
    ASSERT_TRUE(m.success);
    constexpr size_t DEVICES = 4;
    const std::vector<double> rows = mosfet_rows(DEVICES);
    size_t failures = 0, wrong_reports = 0;
    const double growth = growth_over(10'000, 100'000, [&] {
        const uint64_t handle = osdi_setup_batch_ffi(m.model_id, DEVICES, MOS_PARAMS, rows.data());
        if (handle == 0) {
            ++failures;
            return;
        }
        if (osdi_handle_setup_errors_len(handle) != DEVICES / 2) ++wrong_reports;
        osdi_free_handle_ffi(handle);
    });
    std::printf("resident growth over 1e5 setup/free cycles: %.3f MiB (bound %.0f MiB)\n",
                growth / MiB, GROWTH_BOUND / MiB);
    EXPECT_EQ(failures, 0u);
    EXPECT_EQ(wrong_reports, 0u);
    EXPECT_LT(growth, GROWTH_BOUND);
}

TEST(Leaks, DirectEvaluationWithSetupErrorsKeepsResidentSizeFlat) {
    SKIP_WHEN_SANITIZED();
    const ModelMetadata m = load_model("mosfet");
    ASSERT_TRUE(m.success);
    ASSERT_EQ(m.num_nodes, MOS_NODES);
    ASSERT_EQ(m.num_params, MOS_PARAMS);
    constexpr size_t DEVICES = 1000;
    const std::vector<double> rows = mosfet_rows(DEVICES);
    std::vector<double> voltages(DEVICES * MOS_NODES);
    for (size_t d = 0; d < DEVICES; ++d) {
        const double v[MOS_NODES] = {1.0, 0.8, 0.0, 0.0, 1.0, 0.0};
        std::copy(v, v + MOS_NODES, voltages.begin() + static_cast<std::ptrdiff_t>(d * MOS_NODES));
    }
    std::vector<double> currents(DEVICES * MOS_NODES), charges(DEVICES * MOS_NODES);
    std::vector<double> conductances(DEVICES * MOS_NODES * MOS_NODES);
    std::vector<double> capacitances(DEVICES * MOS_NODES * MOS_NODES);
    // 1000 calls of 1000 devices: 1e6 device setups and evaluations.
    const double growth = growth_over(100, 1000, [&] {
        batched_osdi_eval_ffi(m.model_id, DEVICES, MOS_NODES, MOS_PARAMS, 0, voltages.data(),
                              rows.data(), nullptr, currents.data(), conductances.data(),
                              charges.data(), capacitances.data(), nullptr);
    });
    std::printf("resident growth over 1e6 direct evaluations: %.3f MiB (bound %.0f MiB)\n",
                growth / MiB, GROWTH_BOUND / MiB);
    // The evaluations did run: a conducting device has a drain current.
    EXPECT_NE(currents[0], 0.0);
    EXPECT_TRUE(std::isfinite(currents[0]));
    EXPECT_LT(growth, GROWTH_BOUND);
}

// The canonical path of a test model library, as /proc/self/maps names it.
std::string canonical_model_path(const char* name) {
    char resolved[PATH_MAX];
    const std::string path = model_path(name);
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

std::string own_maps() {
    std::ifstream maps("/proc/self/maps");
    return std::string(std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>());
}

TEST(Leaks, LoadedLibraryShowsInMaps) {
    // The check below means something: a library that loads is listed.
    ASSERT_TRUE(load_model("resistor").success);
    EXPECT_NE(own_maps().find(canonical_model_path("resistor")), std::string::npos);
}

class FailedLoad : public ::testing::TestWithParam<const char*> {};

TEST_P(FailedLoad, LeavesNoMapping) {
    const std::string path = canonical_model_path(GetParam());
    for (int attempt = 0; attempt < 3; ++attempt) {
        const ModelMetadata m = load_osdi_library(model_path(GetParam()).c_str(), 4);
        ASSERT_FALSE(m.success);
    }
    EXPECT_EQ(own_maps().find(path), std::string::npos) << path << " is still mapped";
}

INSTANTIATE_TEST_SUITE_P(BrokenLibraries, FailedLoad,
                         ::testing::Values("bad_no_eval", "bad_null_access",
                                           "bad_null_residual_resist", "bad_null_jacobian_resist",
                                           "bad_no_descriptors", "bad_unresolved", "bad_huge_nodes",
                                           "bad_huge_instance", "bad_descriptor_small",
                                           "bad_version_05"));

}  // namespace

// Devices are set up and evaluated in the IEEE default floating-point mode
// (round to nearest, exceptions masked, subnormals kept), whatever mode the
// calling thread runs in, on this thread and on the pool, and every call
// leaves the caller's mode as it found it.
//
// The diode collapses its internal node when rs <= 0. rs = 1e-310 is
// subnormal: read as it is, the node stays apart and 1/rs overflows to
// infinity; a thread that treats subnormal inputs as zero (denormals-are-
// zero, as XLA's CPU threads run) would collapse it instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <pmmintrin.h>
#include <xmmintrin.h>
#endif

#include "eval_test_support.h"

namespace {

using namespace corvel_test;

constexpr size_t DEVICES = 40;  // above the default pool cut-over
constexpr size_t NODES = 3;     // a, c, ai
constexpr size_t PARAMS = 5;    // is, n, rs, cj0, area
constexpr size_t RS = 2, AREA = 4;
constexpr double SUBNORMAL_RS = 1e-310;

// The caller's mode as far as a test can see it: the SSE control bits where
// there are some, and what <cfenv> reports (the x87 control word on x86-64).
struct ModeSnapshot {
    unsigned control = 0;
    int rounding = 0;
    int traps = 0;
    bool operator==(const ModeSnapshot&) const = default;
};

ModeSnapshot snapshot() {
    ModeSnapshot s;
#if defined(__x86_64__)
    s.control = _mm_getcsr() & ~0x3Fu;  // without the sticky exception flags
#elif defined(__aarch64__)
    uint64_t fpcr = 0;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
    s.control = static_cast<unsigned>(fpcr);
#endif
    s.rounding = std::fegetround();
    s.traps = fegetexcept();
    return s;
}

// A caller's mode other than the default, set on the calling thread.
struct CallerMode {
    const char* name;
    std::function<bool()> set;  // false when this machine has no such mode
};

void PrintTo(const CallerMode& m, std::ostream* os) { *os << m.name; }

const CallerMode CALLER_MODES[] = {
    {"FlushToZeroDenormalsAreZero",
     [] {
#if defined(__x86_64__)
         _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
         _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
         return true;
#elif defined(__aarch64__)
         uint64_t fpcr = 0;
         __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
         fpcr |= uint64_t{1} << 24;
         __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr));
         return true;
#else
         return false;
#endif
     }},
    {"RoundUpward", [] { return std::fesetround(FE_UPWARD) == 0; }},
    {"RoundTowardZero", [] { return std::fesetround(FE_TOWARDZERO) == 0; }},
    // 1/rs overflows for the subnormal rs: a trap would end the process.
    {"OverflowAndInvalidTrap", [] { return feenableexcept(FE_OVERFLOW | FE_INVALID) != -1; }},
};

// Diode rows: every other device has the subnormal series resistance, the
// others ordinary values; voltages keep a and ai apart, so an overflowed
// conductance gives infinities and never 0 * inf. Both are computed once, on
// first use, in the default mode: the test's own arithmetic must not follow
// the caller's mode either.
const std::vector<double>& diode_params() {
    static const std::vector<double> params = [] {
        std::vector<double> rows(DEVICES * PARAMS, NaN);
        for (size_t d = 0; d < DEVICES; ++d) {
            rows[d * PARAMS + RS] = d % 2 == 0 ? SUBNORMAL_RS : 3.0 + 0.37 * static_cast<double>(d);
            rows[d * PARAMS + AREA] = 1.0 + 0.013 * static_cast<double>(d);
        }
        return rows;
    }();
    return params;
}

const std::vector<double>& diode_voltages() {
    static const std::vector<double> voltages = [] {
        std::vector<double> v(DEVICES * NODES);
        for (size_t d = 0; d < DEVICES; ++d) {
            v[d * NODES + 0] = 0.61 + 0.001 * static_cast<double>(d);
            v[d * NODES + 1] = 0.0;
            v[d * NODES + 2] = 0.59 + 0.0007 * static_cast<double>(d);
        }
        return v;
    }();
    return voltages;
}

// Every array a path wrote, as raw bytes.
using Written = std::vector<std::string>;

template <class T>
std::string bytes(const std::vector<T>& values) {
    return {reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T)};
}

size_t first_difference(const std::string& a, const std::string& b) {
    return static_cast<size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
}

struct Path {
    const char* name;
    std::function<Written(uint32_t model_id)> run;
};

Written direct_dense(uint32_t model_id) {
    const BatchOutputs out = eval_direct(model_id, NODES, PARAMS, 0, diode_params(), diode_voltages());
    return {bytes(out.currents), bytes(out.conductances), bytes(out.charges), bytes(out.capacitances)};
}

Written direct_residual(uint32_t model_id) {
    const BatchOutputs out =
        eval_direct(model_id, NODES, PARAMS, 0, diode_params(), diode_voltages(), true);
    return {bytes(out.currents), bytes(out.charges)};
}

Written direct_compact(uint32_t model_id) {
    const std::vector<double>& params = diode_params(), &voltages = diode_voltages();
    const size_t jr = get_resist_jac_pairs_len(model_id), jc = get_react_jac_pairs_len(model_id);
    std::vector<double> currents(DEVICES * NODES), charges(DEVICES * NODES);
    std::vector<double> resist(DEVICES * jr), react(DEVICES * jc);
    std::vector<int32_t> mapping(DEVICES * NODES);
    std::vector<uint32_t> status(DEVICES);
    batched_osdi_eval_compact_ffi(model_id, DEVICES, NODES, PARAMS, 0, voltages.data(),
                                  params.data(), nullptr, currents.data(), resist.data(),
                                  charges.data(), react.data(), nullptr, mapping.data(),
                                  status.data());
    return {bytes(currents), bytes(resist), bytes(charges), bytes(react), bytes(mapping),
            bytes(status)};
}

Written direct_opvar(uint32_t model_id) {
    const std::vector<double>& params = diode_params(), &voltages = diode_voltages();
    BatchOutputs out(DEVICES, NODES, 0);
    std::vector<uint32_t> status(DEVICES);
    batched_osdi_opvar_eval_ffi(model_id, DEVICES, NODES, PARAMS, 0, voltages.data(), params.data(),
                                nullptr, nullptr, 0, out.currents.data(), out.conductances.data(),
                                out.charges.data(), out.capacitances.data(), nullptr, nullptr,
                                status.data());
    return {bytes(out.currents), bytes(out.conductances), bytes(out.charges),
            bytes(out.capacitances), bytes(status)};
}

// A handle is set up in the caller's mode too, then evaluated.
template <class Evaluate>
Written on_handle(uint32_t model_id, Evaluate evaluate) {
    const std::vector<double>& params = diode_params();
    const uint64_t handle = osdi_setup_batch_ffi(model_id, DEVICES, PARAMS, params.data());
    EXPECT_NE(handle, 0u);
    std::vector<int32_t> mapping(DEVICES * NODES);
    osdi_handle_node_mapping_ffi(handle, mapping.data());
    Written written = evaluate(handle);
    written.push_back(bytes(mapping));
    osdi_free_handle_ffi(handle);
    return written;
}

Written handle_dense(uint32_t model_id) {
    return on_handle(model_id, [](uint64_t handle) {
        const BatchOutputs out = eval_handle(handle, NODES, 0, diode_voltages());
        return Written{bytes(out.currents), bytes(out.conductances), bytes(out.charges),
                       bytes(out.capacitances)};
    });
}

Written handle_compact(uint32_t model_id) {
    const size_t jr = get_resist_jac_pairs_len(model_id), jc = get_react_jac_pairs_len(model_id);
    return on_handle(model_id, [&](uint64_t handle) {
        const std::vector<double>& voltages = diode_voltages();
        std::vector<double> currents(DEVICES * NODES), charges(DEVICES * NODES);
        std::vector<double> resist(DEVICES * jr), react(DEVICES * jc);
        std::vector<uint32_t> status(DEVICES);
        batched_osdi_eval_handle_compact_ffi(handle, DEVICES, NODES, 0, voltages.data(), nullptr,
                                             currents.data(), resist.data(), charges.data(),
                                             react.data(), nullptr, status.data());
        return Written{bytes(currents), bytes(resist), bytes(charges), bytes(react), bytes(status)};
    });
}

Written handle_opvar(uint32_t model_id) {
    return on_handle(model_id, [](uint64_t handle) {
        const std::vector<double>& voltages = diode_voltages();
        BatchOutputs out(DEVICES, NODES, 0);
        std::vector<uint32_t> status(DEVICES);
        batched_osdi_opvar_eval_handle_ffi(handle, DEVICES, NODES, 0, voltages.data(), nullptr,
                                           nullptr, 0, out.currents.data(), out.conductances.data(),
                                           out.charges.data(), out.capacitances.data(), nullptr,
                                           nullptr, status.data());
        return Written{bytes(out.currents), bytes(out.conductances), bytes(out.charges),
                       bytes(out.capacitances), bytes(status)};
    });
}

const Path PATHS[] = {
    {"direct dense", direct_dense},   {"direct residual", direct_residual},
    {"direct compact", direct_compact}, {"direct opvar", direct_opvar},
    {"handle dense", handle_dense},   {"handle compact", handle_compact},
    {"handle opvar", handle_opvar},
};

class CallerFloatMode : public ::testing::TestWithParam<CallerMode> {};

TEST_P(CallerFloatMode, ResultsAreThoseOfTheDefaultModeAndTheModeIsKept) {
    const ModelMetadata diode = load_with("diode", 1);
    ASSERT_EQ(diode.num_nodes, NODES);
    ASSERT_EQ(diode.num_params, PARAMS);

    // The reference: every path in the default mode, on this thread only. The
    // pool is not used before the caller's mode is set below: its workers
    // take the mode of the thread that first used it in the process (as they
    // do when that is an XLA thread), and so run in the caller's mode too.
    std::vector<Written> reference;
    {
        const ScopedThreshold serial(ALWAYS_SERIAL);
        for (const Path& path : PATHS) reference.push_back(path.run(diode.model_id));
        // The subnormal rs is read as it is: a and ai stay apart and the series
        // conductance overflows, so the a-row current is infinite.
        const BatchOutputs ieee =
            eval_direct(diode.model_id, NODES, PARAMS, 0, diode_params(), diode_voltages());
        EXPECT_TRUE(std::isinf(ieee.current(0, 0)));
        EXPECT_TRUE(std::isfinite(ieee.current(1, 0)));
    }

    const ModeSnapshot standard = snapshot();
    std::fenv_t default_env;
    std::fegetenv(&default_env);
    struct Restore {
        std::fenv_t* env;
        ~Restore() { std::fesetenv(env); }  // the whole environment, SSE control included
    } restore{&default_env};
    if (!GetParam().set()) GTEST_SKIP() << GetParam().name << " is not available here";
    const ModeSnapshot caller = snapshot();
    ASSERT_FALSE(caller == standard);
    for (const char* threshold : {ALWAYS_SERIAL, ALWAYS_POOL}) {
        const ScopedThreshold where(threshold);
        for (size_t k = 0; k < std::size(PATHS); ++k) {
            const Written written = PATHS[k].run(diode.model_id);
            EXPECT_TRUE(snapshot() == caller) << PATHS[k].name << ", threshold " << threshold
                                              << ": the caller's mode was changed";
            ASSERT_EQ(written.size(), reference[k].size());
            for (size_t a = 0; a < written.size(); ++a) {
                EXPECT_TRUE(written[a] == reference[k][a])
                    << PATHS[k].name << ", threshold " << threshold << ": array " << a
                    << " differs from the default mode's from byte "
                    << first_difference(written[a], reference[k][a]);
            }
        }
    }
    // Loading runs the library's constructors in the model mode, and keeps
    // the caller's.
    EXPECT_TRUE(load_with("diode", 2).success);
    EXPECT_TRUE(snapshot() == caller);
}

INSTANTIATE_TEST_SUITE_P(Modes, CallerFloatMode, ::testing::ValuesIn(CALLER_MODES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

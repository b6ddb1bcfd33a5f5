// Batch handles: ids, queries, freeing, failed setups, and handle
// evaluation (repetitions of the batch, refusals, states, agreement with
// direct evaluation, serial and pool execution, the debug check that models
// leave shared model data alone).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "eval_test_support.h"

// A setup whose buffers cannot be allocated must return 0; under
// AddressSanitizer an impossible allocation then has to come back as null
// instead of ending the process.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using namespace corvel_test;

constexpr size_t DIODE_NODES = 3, DIODE_PARAMS = 5;
constexpr size_t PROBE_NODES = 10, PROBE_STATES = 2;

// Four diodes that differ in model and instance parameters.
const std::vector<double> DIODE_ROWS{
    NaN,   NaN, NaN, NaN,   NaN,  // collapsed (rs defaults to 0)
    2e-14, 1.5, 5.0, NaN,   2.0,  //
    NaN,   NaN, 1.0, 3e-12, NaN,  //
    1e-13, NaN, NaN, NaN,   0.5,  // collapsed
};
constexpr size_t DIODE_DEVICES = 4;

std::vector<double> diode_voltages(size_t rows, double scale) {
    std::vector<double> v;
    for (size_t r = 0; r < rows; ++r) {
        const double x = scale * (0.1 + 0.05 * static_cast<double>(r));
        v.insert(v.end(), {x, -0.2 * x, 0.8 * x});
    }
    return v;
}

// Rows [first, first + count) of `from`, as a standalone batch result.
BatchOutputs slice(const BatchOutputs& from, size_t first, size_t count) {
    const size_t n = from.n, states = from.new_state.size() / (from.currents.size() / n);
    BatchOutputs out(count, n, states);
    const auto copy = [&](const std::vector<double>& src, std::vector<double>& dst, size_t width) {
        std::copy_n(src.begin() + first * width, count * width, dst.begin());
    };
    copy(from.currents, out.currents, n);
    copy(from.conductances, out.conductances, n * n);
    copy(from.charges, out.charges, n);
    copy(from.capacitances, out.capacitances, n * n);
    copy(from.new_state, out.new_state, states);
    return out;
}

// ---- Ids ------------------------------------------------------------------------

// Ids start at 1 in a new process; a failed setup between two good ones
// does not advance them. Run in a re-executed child process, so the ids are
// fresh even when the whole test binary runs in one process.
TEST(HandleIds, StartAtOneInAFreshProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const ModelMetadata diode = load_osdi_library(model_path("diode").c_str(), 4);
            const uint64_t first = osdi_setup_batch_ffi(diode.model_id, 1, 0, nullptr);
            const uint64_t failed = osdi_setup_batch_ffi(diode.model_id + 1, 1, 0, nullptr);
            const uint64_t second = osdi_setup_batch_ffi(diode.model_id, 1, 0, nullptr);
            std::exit(first == 1 && failed == 0 && second == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

struct FailedSetup {
    const char* name;
    bool known_model;
    size_t devices;
    size_t params;
    std::string line;  // "{model}" stands for the model id
};
void PrintTo(const FailedSetup& c, std::ostream* os) { *os << c.name; }

const FailedSetup FAILED_SETUPS[] = {
    {"UnknownModel", false, 2, 0, "osdi_setup_batch: unknown model_id={model}"},
    {"UnknownModelNoDevices", false, 0, 0, "osdi_setup_batch: unknown model_id={model}"},
    // num_devices x block size does not fit in a size_t.
    {"SizeOverflows", true, SIZE_MAX / 2, 0,
     "osdi_setup_batch: cannot allocate " + std::to_string(SIZE_MAX / 2) +
         " devices of model_id={model}"},
    // The blocks would fit; num_devices x num_params does not.
    {"ParameterCountOverflows", true, size_t{1} << 40, size_t{1} << 30,
     "osdi_setup_batch: cannot allocate 1099511627776 devices of model_id={model}"},
    // num_devices x num_params fits; the rows' size in bytes does not.
    {"ParameterBytesOverflow", true, 2, (size_t{1} << 60) + 1,
     "osdi_setup_batch: cannot allocate 2 devices of model_id={model}"},
    // Fits in a size_t but far beyond any address space.
    {"CannotAllocate", true, size_t{1} << 55, 0,
     "osdi_setup_batch: cannot allocate 36028797018963968 devices of model_id={model}"},
};

class HandleSetupFailure : public ::testing::TestWithParam<FailedSetup> {};

// A failed setup returns 0, prints one line and consumes no id: the next
// good setup gets the id right after the previous good one.
TEST_P(HandleSetupFailure, ReturnsZeroAndConsumesNoId) {
    const FailedSetup& c = GetParam();
    const ModelMetadata resistor = load_with("resistor", 1);
    const uint32_t model_id = c.known_model ? resistor.model_id : resistor.model_id + 1000000;
    const uint64_t before = osdi_setup_batch_ffi(resistor.model_id, 1, 0, nullptr);
    ASSERT_NE(before, 0u);

    StderrCapture capture;
    const uint64_t failed = osdi_setup_batch_ffi(model_id, c.devices, c.params, nullptr);
    const std::string text = capture.finish();
    EXPECT_EQ(failed, 0u);
    // AddressSanitizer announces a refused allocation on the same stream;
    // that line is its own, not the core's.
    std::vector<std::string> lines;
    for (std::string& line : split_lines(text)) {
        if (line.find("AddressSanitizer") == std::string::npos) lines.push_back(std::move(line));
    }
    std::string expected = c.line;
    expected.replace(expected.find("{model}"), 7, std::to_string(model_id));
    EXPECT_EQ(lines, std::vector<std::string>{expected}) << text;

    const uint64_t after = osdi_setup_batch_ffi(resistor.model_id, 1, 0, nullptr);
    EXPECT_EQ(after, before + 1);
    osdi_free_handle_ffi(before);
    osdi_free_handle_ffi(after);
}

INSTANTIATE_TEST_SUITE_P(Setups, HandleSetupFailure, ::testing::ValuesIn(FAILED_SETUPS),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Queries and freeing ---------------------------------------------------------------

TEST(HandleLifetime, QueriesFollowTheHandle) {
    const ModelMetadata diode = load_with("diode", 1);
    const uint64_t live = osdi_setup_batch_ffi(diode.model_id, DIODE_DEVICES, DIODE_PARAMS,
                                               DIODE_ROWS.data());
    const uint64_t empty = osdi_setup_batch_ffi(diode.model_id, 0, DIODE_PARAMS, nullptr);
    ASSERT_NE(live, 0u);
    ASSERT_NE(empty, 0u);
    EXPECT_NE(live, empty);

    // The node count includes the diode's internal node.
    EXPECT_EQ(osdi_handle_num_devices(live), DIODE_DEVICES);
    EXPECT_EQ(osdi_handle_num_nodes(live), DIODE_NODES);
    EXPECT_EQ(osdi_handle_num_devices(empty), 0u);
    EXPECT_EQ(osdi_handle_num_nodes(empty), DIODE_NODES);
    for (const uint64_t never_issued : {uint64_t{0}, UINT64_MAX, empty + 1000}) {
        EXPECT_EQ(osdi_handle_num_devices(never_issued), 0u);
        EXPECT_EQ(osdi_handle_num_nodes(never_issued), 0u);
        osdi_free_handle_ffi(never_issued);  // nothing happens
    }

    osdi_free_handle_ffi(empty);
    EXPECT_EQ(osdi_handle_num_devices(empty), 0u);
    EXPECT_EQ(osdi_handle_num_nodes(empty), 0u);
    osdi_free_handle_ffi(empty);  // a second free has no effect
    EXPECT_EQ(osdi_handle_num_devices(live), DIODE_DEVICES);

    osdi_free_handle_ffi(live);
    EXPECT_EQ(osdi_handle_num_devices(live), 0u);
    EXPECT_EQ(osdi_handle_num_nodes(live), 0u);
}

// Two handles set up from the same rows evaluate identically; freeing one
// leaves the other intact.
TEST(HandleLifetime, TwinHandlesAreIndependent) {
    const ModelMetadata diode = load_with("diode", 2);
    const uint64_t a = osdi_setup_batch_ffi(diode.model_id, DIODE_DEVICES, DIODE_PARAMS,
                                            DIODE_ROWS.data());
    const uint64_t b = osdi_setup_batch_ffi(diode.model_id, DIODE_DEVICES, DIODE_PARAMS,
                                            DIODE_ROWS.data());
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    const std::vector<double> v = diode_voltages(DIODE_DEVICES, 1.0);
    const BatchOutputs from_a = eval_handle(a, DIODE_NODES, 0, v);
    EXPECT_TRUE(from_a.same_bits(eval_handle(b, DIODE_NODES, 0, v)));
    osdi_free_handle_ffi(a);
    EXPECT_TRUE(from_a.same_bits(eval_handle(b, DIODE_NODES, 0, v)));
    EXPECT_EQ(osdi_handle_num_devices(b), DIODE_DEVICES);
    osdi_free_handle_ffi(b);
}

// ---- Handle evaluation -----------------------------------------------------------------

// Three repetitions of the batch in one call, the first and last at the same
// voltages: every row equals a direct evaluation of device r mod 4 with the
// same parameters, and rows r and r + 8 are identical.
TEST(HandleEval, RowsRepeatTheBatchAndMatchDirectEvaluation) {
    const ModelMetadata diode = load_with("diode", 2);
    const uint64_t handle = osdi_setup_batch_ffi(diode.model_id, DIODE_DEVICES, DIODE_PARAMS,
                                                 DIODE_ROWS.data());
    ASSERT_NE(handle, 0u);
    const std::vector<double> v_first = diode_voltages(DIODE_DEVICES, 1.0);
    const std::vector<double> v_second = diode_voltages(DIODE_DEVICES, 2.0);
    std::vector<double> voltages = v_first;
    voltages.insert(voltages.end(), v_second.begin(), v_second.end());
    voltages.insert(voltages.end(), v_first.begin(), v_first.end());

    for (const bool residual_only : {false, true}) {
        SCOPED_TRACE(residual_only ? "residual" : "full");
        const BatchOutputs rows = eval_handle(handle, DIODE_NODES, 0, voltages, residual_only);
        const BatchOutputs first = eval_direct(diode.model_id, DIODE_NODES, DIODE_PARAMS, 0,
                                               DIODE_ROWS, v_first, residual_only);
        const BatchOutputs second = eval_direct(diode.model_id, DIODE_NODES, DIODE_PARAMS, 0,
                                                DIODE_ROWS, v_second, residual_only);
        EXPECT_TRUE(slice(rows, 0, DIODE_DEVICES).same_bits(first));
        EXPECT_TRUE(slice(rows, DIODE_DEVICES, DIODE_DEVICES).same_bits(second));
        EXPECT_TRUE(slice(rows, 2 * DIODE_DEVICES, DIODE_DEVICES).same_bits(first));
        // Device 0 is collapsed: its merged row is written too.
        EXPECT_NE(rows.current(0, 2), 0.0);
    }
    osdi_free_handle_ffi(handle);
}

// Setting up with no parameter columns gives every device its defaults.
TEST(HandleEval, ZeroParameterWidthMeansDefaults) {
    const ModelMetadata diode = load_with("diode", 1);
    const uint64_t handle = osdi_setup_batch_ffi(diode.model_id, 3, 0, nullptr);
    ASSERT_NE(handle, 0u);
    const std::vector<double> v = diode_voltages(3, 1.0);
    const std::vector<double> all_nan(3 * DIODE_PARAMS, NaN);
    EXPECT_TRUE(eval_handle(handle, DIODE_NODES, 0, v)
                    .same_bits(eval_direct(diode.model_id, DIODE_NODES, DIODE_PARAMS, 0, all_nan, v)));
    osdi_free_handle_ffi(handle);
}

// Evaluating a handle changes nothing a later evaluation sees, whatever
// other calls come in between; old_state is never read. The counter model
// counts evaluations and setups in its instance data: both stay 1 only if
// every evaluation works on a copy of the stored blocks.
TEST(HandleEval, RepeatedEvaluationIsUnchanged) {
    const ModelMetadata counter = load_with("counter", 1);
    const uint64_t counted = osdi_setup_batch_ffi(counter.model_id, 3, 0, nullptr);
    ASSERT_NE(counted, 0u);
    for (const char* mode : {ALWAYS_SERIAL, ALWAYS_POOL, ALWAYS_SERIAL}) {
        const ScopedThreshold threshold(mode);
        for (const bool residual_only : {false, true}) {
            const BatchOutputs out =
                eval_handle(counted, 2, 0, std::vector<double>(2 * 6, 0.5), residual_only);
            EXPECT_EQ(out.currents, std::vector<double>(2 * 6, 1.0)) << mode;
        }
    }
    osdi_free_handle_ffi(counted);

    const ModelMetadata probe = load_with("probe", 2);
    const std::vector<double> rows{1.5, 2.0, NaN, NaN, 4.0, -9.0, NaN, NaN, NaN, NaN, NaN, 2147483647.0};
    const uint64_t handle = osdi_setup_batch_ffi(probe.model_id, 2, 6, rows.data());
    const uint64_t other = osdi_setup_batch_ffi(probe.model_id, 2, 6, rows.data());
    ASSERT_NE(handle, 0u);
    const std::vector<double> v1(2 * PROBE_NODES, 0.5), v2(6 * PROBE_NODES, -3.0);

    const BatchOutputs reference = eval_handle(handle, PROBE_NODES, PROBE_STATES, v1);
    eval_handle(handle, PROBE_NODES, PROBE_STATES, v2, true);
    eval_handle(other, PROBE_NODES, PROBE_STATES, v2);
    eval_handle(handle, PROBE_NODES, PROBE_STATES, v2);
    // The same state gives the same results: nothing of the calls between
    // stayed in the handle.
    EXPECT_TRUE(reference.same_bits(eval_handle(handle, PROBE_NODES, PROBE_STATES, v1, false, 0.0)));
    EXPECT_EQ(reference.current(0, 4), 1.5);  // rval
    EXPECT_EQ(reference.current(1, 7), 2147483647.0);  // inst_i, the largest int32
    EXPECT_EQ(reference.new_state, (std::vector<double>{42.0, 43.0, 42.0, 43.0}));  // its next state
    osdi_free_handle_ffi(handle);
    osdi_free_handle_ffi(other);
}

// A refused operating-point call (an id past the model's last variable)
// writes nothing at all, new_state included, directly and on a handle.
TEST(HandleEval, RefusedOpvarCallsWriteNothing) {
    const ModelMetadata probe = load_with("probe", 1);
    const std::vector<double> rows(2 * 6, NaN), v(2 * PROBE_NODES, 0.5);
    const uint64_t handle = osdi_setup_batch_ffi(probe.model_id, 2, 6, rows.data());
    ASSERT_NE(handle, 0u);
    const uint32_t past_last = 1;  // the probe has one operating-point variable
    for (const bool on_handle : {false, true}) {
        BatchOutputs out(2, PROBE_NODES, PROBE_STATES);
        std::vector<double> values(2, SENTINEL);
        std::vector<uint32_t> status(2, 77);
        StderrCapture err;
        if (on_handle) {
            batched_osdi_opvar_eval_handle_ffi(handle, 2, PROBE_NODES, PROBE_STATES, v.data(), nullptr,
                                               &past_last, 1, out.currents.data(), out.conductances.data(),
                                               out.charges.data(), out.capacitances.data(),
                                               out.new_state.data(), values.data(), status.data());
        } else {
            batched_osdi_opvar_eval_ffi(probe.model_id, 2, PROBE_NODES, 6, PROBE_STATES, v.data(),
                                        rows.data(), nullptr, &past_last, 1, out.currents.data(),
                                        out.conductances.data(), out.charges.data(),
                                        out.capacitances.data(), out.new_state.data(), values.data(),
                                        status.data());
        }
        EXPECT_NE(err.finish().find("opvar id 1 out of range"), std::string::npos) << on_handle;
        EXPECT_TRUE(out.untouched()) << on_handle;
        EXPECT_EQ(values, std::vector<double>(2, SENTINEL)) << on_handle;
        EXPECT_EQ(status, std::vector<uint32_t>(2, 77)) << on_handle;
    }
    osdi_free_handle_ffi(handle);
}

// With a state width of 0, new_state is not touched; the other outputs are
// written as usual.
TEST(HandleEval, ZeroStateWidthLeavesNewStateAlone) {
    const ModelMetadata probe = load_with("probe", 1);
    const uint64_t handle = osdi_setup_batch_ffi(probe.model_id, 2, 0, nullptr);
    ASSERT_NE(handle, 0u);
    const std::vector<double> v(2 * PROBE_NODES, 0.5);
    for (const bool residual_only : {false, true}) {
        BatchOutputs out(2, PROBE_NODES, 0);
        double new_state[4] = {SENTINEL, SENTINEL, SENTINEL, SENTINEL};
        if (residual_only) {
            batched_osdi_residual_eval_handle_ffi(handle, 2, PROBE_NODES, 0, v.data(), nullptr,
                                                  out.currents.data(), out.charges.data(),
                                                  new_state);
        } else {
            batched_osdi_eval_handle_ffi(handle, 2, PROBE_NODES, 0, v.data(), nullptr,
                                         out.currents.data(), out.conductances.data(),
                                         out.charges.data(), out.capacitances.data(), new_state);
        }
        for (const double x : new_state) EXPECT_EQ(x, SENTINEL);
        EXPECT_EQ(out.current(1, 1), 300.0);  // the temperature the probe reports
        EXPECT_EQ(out.charge(1, 1), 0.0);
    }
    osdi_free_handle_ffi(handle);
}

// Serial and pool execution, for the setup and for the evaluation, give the
// same bits.
TEST(HandleEval, SerialAndPoolResultsAreBitIdentical) {
    const ModelMetadata diode = load_with("diode", 2);
    constexpr size_t devices = 40, reps = 3;
    std::vector<double> params;
    for (size_t d = 0; d < devices; ++d) {
        params.insert(params.end(), DIODE_ROWS.begin() + (d % DIODE_DEVICES) * DIODE_PARAMS,
                      DIODE_ROWS.begin() + (d % DIODE_DEVICES + 1) * DIODE_PARAMS);
        params[d * DIODE_PARAMS + 4] = 0.1 * static_cast<double>(d + 1);  // area
    }
    const std::vector<double> voltages = diode_voltages(devices * reps, 0.3);

    for (const bool residual_only : {false, true}) {
        std::optional<BatchOutputs> reference;
        for (const char* setup_mode : {ALWAYS_SERIAL, ALWAYS_POOL}) {
            for (const char* eval_mode : {ALWAYS_SERIAL, ALWAYS_POOL}) {
                uint64_t handle = 0;
                {
                    const ScopedThreshold threshold(setup_mode);
                    handle = osdi_setup_batch_ffi(diode.model_id, devices, DIODE_PARAMS,
                                                  params.data());
                }
                ASSERT_NE(handle, 0u);
                const ScopedThreshold threshold(eval_mode);
                BatchOutputs out = eval_handle(handle, DIODE_NODES, 0, voltages, residual_only);
                osdi_free_handle_ffi(handle);
                if (!reference) {
                    reference = std::move(out);
                    continue;
                }
                EXPECT_TRUE(reference->same_bits(out))
                    << "setup threshold " << setup_mode << ", evaluation threshold " << eval_mode
                    << (residual_only ? ", residual" : ", full");
            }
        }
    }
}

// ---- Calls that write nothing ---------------------------------------------------------

enum class Target { Live, NoDevices, NeverIssued, Freed };

struct RefusedCall {
    const char* name;
    Target target;
    size_t rows;
    size_t nodes;
    bool residual_only;
    const char* threshold;
    // "{id}" stands for the handle id, "{caller}" for the entry point called.
    std::string diagnostic;
};
void PrintTo(const RefusedCall& c, std::ostream* os) { *os << c.name; }

// The live handle holds 4 diodes (3 nodes).
const RefusedCall REFUSED_CALLS[] = {
    {"OneRowTooMany", Target::Live, 5, 3, false, ALWAYS_SERIAL,
     "{caller}: num_devices=5 must be a positive multiple of handle.num_devices=4\n"},
    {"OneRowTooFew", Target::Live, 3, 3, true, ALWAYS_SERIAL,
     "{caller}: num_devices=3 must be a positive multiple of handle.num_devices=4\n"},
    {"NotAMultipleOnThePool", Target::Live, 9, 3, false, ALWAYS_POOL,
     "{caller}: num_devices=9 must be a positive multiple of handle.num_devices=4\n"},
    {"ZeroDeviceHandle", Target::NoDevices, 1, 3, false, ALWAYS_SERIAL,
     "{caller}: num_devices=1 must be a positive multiple of handle.num_devices=0\n"},
    {"ZeroDeviceHandleResidual", Target::NoDevices, 4, 3, true, ALWAYS_SERIAL,
     "{caller}: num_devices=4 must be a positive multiple of handle.num_devices=0\n"},
    {"NeverIssued", Target::NeverIssued, 4, 3, false, ALWAYS_SERIAL,
     "{caller}: unknown handle_id={id}\n"},
    {"Freed", Target::Freed, 4, 3, true, ALWAYS_SERIAL,
     "{caller}: unknown handle_id={id}\n"},
    {"FreedNoRows", Target::Freed, 0, 3, false, ALWAYS_SERIAL,
     "{caller}: unknown handle_id={id}\n"},
    {"TooFewNodes", Target::Live, 4, 2, false, ALWAYS_SERIAL,
     "{caller}: num_nodes=2 must equal model.num_nodes=3\n"},
    {"TooManyNodesResidual", Target::Live, 4, 4, true, ALWAYS_POOL,
     "{caller}: num_nodes=4 must equal model.num_nodes=3\n"},
    // Zero rows: accepted, and nothing to do.
    {"NoRows", Target::Live, 0, 3, false, ALWAYS_SERIAL, ""},
    {"NoRowsOnThePool", Target::Live, 0, 3, true, ALWAYS_POOL, ""},
    {"NoRowsOfAZeroDeviceHandle", Target::NoDevices, 0, 3, false, ALWAYS_SERIAL, ""},
};

class HandleNothingWritten : public ::testing::TestWithParam<RefusedCall> {};

// Every output, new_state included, keeps what the caller's memory held.
TEST_P(HandleNothingWritten, LeavesOutputsAlone) {
    const RefusedCall& c = GetParam();
    const ModelMetadata diode = load_with("diode", 2);
    uint64_t handle = 0;
    switch (c.target) {
        case Target::Live:
        case Target::Freed:
            handle = osdi_setup_batch_ffi(diode.model_id, DIODE_DEVICES, DIODE_PARAMS,
                                          DIODE_ROWS.data());
            break;
        case Target::NoDevices:
            handle = osdi_setup_batch_ffi(diode.model_id, 0, DIODE_PARAMS, nullptr);
            break;
        case Target::NeverIssued:
            handle = osdi_setup_batch_ffi(diode.model_id, 1, 0, nullptr) + 1000;
            break;
    }
    ASSERT_NE(handle, 0u);
    if (c.target == Target::Freed) osdi_free_handle_ffi(handle);

    std::string expected = c.diagnostic;
    // The entry point called below, which the refusal names.
    const char* caller =
        c.residual_only ? "batched_osdi_residual_eval_handle" : "batched_osdi_eval_handle";
    if (const size_t at = expected.find("{caller}"); at != std::string::npos) {
        expected.replace(at, 8, caller);
    }
    if (const size_t at = expected.find("{id}"); at != std::string::npos) {
        expected.replace(at, 4, std::to_string(handle));
    }
    constexpr size_t max_rows = 9, max_nodes = 4, states = 2;
    const std::vector<double> voltages(max_rows * max_nodes, 0.5), old_state(max_rows * states, 1.0);
    BatchOutputs out(max_rows, max_nodes, states);
    const ScopedThreshold threshold(c.threshold);
    StderrCapture capture;
    if (c.residual_only) {
        batched_osdi_residual_eval_handle_ffi(handle, c.rows, c.nodes, states, voltages.data(),
                                              old_state.data(), out.currents.data(),
                                              out.charges.data(), out.new_state.data());
    } else {
        batched_osdi_eval_handle_ffi(handle, c.rows, c.nodes, states, voltages.data(),
                                     old_state.data(), out.currents.data(),
                                     out.conductances.data(), out.charges.data(),
                                     out.capacitances.data(), out.new_state.data());
    }
    EXPECT_EQ(capture.finish(), expected);
    EXPECT_TRUE(out.untouched());
    osdi_free_handle_ffi(handle);
}

INSTANTIATE_TEST_SUITE_P(Calls, HandleNothingWritten, ::testing::ValuesIn(REFUSED_CALLS),
                         [](const auto& info) { return std::string(info.param.name); });

// A model without nodes and with zero-sized data blocks: setup and
// evaluation run without stopping the process and print nothing.
TEST(HandleEval, ModelWithoutNodesOrData) {
    const ModelMetadata empty = load_with("empty_model", 1);
    for (const char* threshold_text : {ALWAYS_SERIAL, ALWAYS_POOL}) {
        const ScopedThreshold threshold(threshold_text);
        StderrCapture capture;
        const uint64_t handle = osdi_setup_batch_ffi(empty.model_id, 40, 0, nullptr);
        EXPECT_NE(handle, 0u);
        EXPECT_EQ(osdi_handle_num_devices(handle), 40u);
        EXPECT_EQ(osdi_handle_num_nodes(handle), 0u);
        batched_osdi_eval_handle_ffi(handle, 80, 0, 0, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
        batched_osdi_residual_eval_handle_ffi(handle, 40, 0, 0, nullptr, nullptr, nullptr,
                                              nullptr, nullptr);
        EXPECT_EQ(capture.finish(), "");
        osdi_free_handle_ffi(handle);
    }
}

// Devices of one card share one model block, so models must only read it
// while evaluating. Debug builds digest the shared blocks around every
// evaluation and name a model that wrote them; the counter writes only its
// instance data, its model-writing variant the model block too.
//
// This test runs only in debug and sanitizer builds (no NDEBUG). Release and
// RelWithDebInfo builds skip it: a pass there covers nothing, run the Debug
// (sanitizer) configuration to cover the check.
TEST(HandleEval, DebugBuildsNameAModelThatWritesSharedModelData) {
#ifdef NDEBUG
    GTEST_SKIP() << "runs only in debug and sanitizer builds: this build defines NDEBUG, which "
                    "compiles the shared model block check out, so nothing here is covered";
#else
    struct Path {
        const char* prefix;
        bool handle;
    };
    for (const char* name : {"counter", "counter_model_writer"}) {
        const ModelMetadata counter = load_with(name, 1);
        const uint64_t handle = osdi_setup_batch_ffi(counter.model_id, 3, 0, nullptr);
        ASSERT_NE(handle, 0u);
        const std::vector<double> voltages(2 * 3, 0.5);
        for (const Path path : {Path{"batched_osdi_eval_handle", true}, Path{"batched_osdi_eval", false}}) {
            for (const char* mode : {ALWAYS_SERIAL, ALWAYS_POOL}) {
                SCOPED_TRACE(std::string(name) + " " + path.prefix + " " + mode);
                const ScopedThreshold threshold(mode);
                StderrCapture capture;
                const BatchOutputs out = path.handle
                                             ? eval_handle(handle, 2, 0, voltages)
                                             : eval_direct(counter.model_id, 2, 0, 0, {}, voltages);
                const std::string text = capture.finish();
                EXPECT_EQ(out.currents, std::vector<double>(2 * 3, 1.0));
                const bool writes = std::string_view(name) == "counter_model_writer";
                EXPECT_EQ(text, writes ? std::string(path.prefix) + ": model " +
                                             std::to_string(counter.model_id) +
                                             " wrote its shared model data during evaluation\n"
                                       : "");
            }
        }
        osdi_free_handle_ffi(handle);
    }
#endif
}

}  // namespace

// ---- Setup errors ---------------------------------------------------------------

std::vector<uint64_t> setup_errors(uint64_t handle) {
    std::vector<uint64_t> raw(3 * osdi_handle_setup_errors_len(handle), 0xDEAD);
    osdi_handle_setup_errors_ffi(handle, raw.data());
    return raw;
}

// The probe reports two errors for parameter 0 from setup_model (rval >
// 1e6) and one for parameter 4 from setup_instance (inst_r < 0). Devices set
// up on the pool still come back in device order, each device's errors in the
// order the model reported them.
TEST(HandleSetupErrors, ListedByDeviceWhetherSetUpSeriallyOrOnThePool) {
    const ModelMetadata probe = load_with("probe", 1);
    constexpr size_t devices = 40;
    std::vector<double> params;
    std::vector<uint64_t> expected;
    for (size_t d = 0; d < devices; ++d) {
        const bool big_r = d % 3 == 1, negative_inst = d % 4 == 2;
        params.insert(params.end(), {big_r ? 2e6 : 1.0, NaN, NaN, NaN, negative_inst ? -1.0 : 1.0, NaN});
        if (big_r) expected.insert(expected.end(), {d, 0, 1, d, 0, 1});
        if (negative_inst) expected.insert(expected.end(), {d, 4, 1});
    }
    for (const char* mode : {ALWAYS_SERIAL, ALWAYS_POOL}) {
        const ScopedThreshold threshold(mode);
        const uint64_t handle = osdi_setup_batch_ffi(probe.model_id, devices, 6, params.data());
        ASSERT_NE(handle, 0u);
        EXPECT_EQ(setup_errors(handle), expected) << "threshold " << mode;
        osdi_free_handle_ffi(handle);
        EXPECT_EQ(osdi_handle_setup_errors_len(handle), 0u);
    }
}

TEST(HandleSetupErrors, NoneForCleanDevicesAndUnknownHandles) {
    const ModelMetadata diode = load_with("diode", 1);
    const uint64_t handle = osdi_setup_batch_ffi(diode.model_id, DIODE_DEVICES, DIODE_PARAMS,
                                                 DIODE_ROWS.data());
    EXPECT_EQ(osdi_handle_setup_errors_len(handle), 0u);
    EXPECT_EQ(osdi_handle_setup_errors_len(0), 0u);
    uint64_t untouched = 7;
    osdi_handle_setup_errors_ffi(0, &untouched);
    osdi_handle_setup_errors_ffi(handle, &untouched);
    EXPECT_EQ(untouched, 7u);
    osdi_free_handle_ffi(handle);
}

// The diode replaces a negative saturation current by its default and says
// so; the results stay those of the replaced value.
TEST(HandleSetupErrors, ReportedDeviceStillEvaluatesWithTheModelsChoice) {
    const ModelMetadata diode = load_with("diode", 1);
    const std::vector<double> rows{-1.0, NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN};
    const uint64_t handle = osdi_setup_batch_ffi(diode.model_id, 2, DIODE_PARAMS, rows.data());
    EXPECT_EQ(setup_errors(handle), (std::vector<uint64_t>{0, 0, 1}));
    const BatchOutputs out = eval_handle(handle, DIODE_NODES, 0, {0.6, 0.0, 0.6, 0.6, 0.0, 0.6});
    EXPECT_TRUE(slice(out, 0, 1).same_bits(slice(out, 1, 1)));
    osdi_free_handle_ffi(handle);
}

// Batched direct evaluation: the serial-or-pool decision, bit-identical
// results in both modes, parameter row widths, refusals (unknown model,
// voltage width) and the calls that must write nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "common/parallel.h"
#include "eval/model_cards.h"
#include "eval_test_support.h"

namespace {

using namespace corvel_test;

// ---- Threshold ------------------------------------------------------------------

struct ThresholdText {
    const char* text;
    std::optional<size_t> value;
};
void PrintTo(const ThresholdText& c, std::ostream* os) { *os << '"' << c.text << '"'; }

const ThresholdText THRESHOLD_TEXTS[] = {
    {"64", 64},
    {"+64", 64},
    {"0", 0},
    {"+0", 0},
    {"0064", 64},
    {"18446744073709551615", SIZE_MAX},
    {"18446744073709551616", std::nullopt},
    {"99999999999999999999", std::nullopt},
    {"-1", std::nullopt},
    {"-0", std::nullopt},
    {" 64", std::nullopt},
    {"64 ", std::nullopt},
    {"6.4", std::nullopt},
    {"6e1", std::nullopt},
    {"abc", std::nullopt},
    {"", std::nullopt},
    {"+", std::nullopt},
    {"-", std::nullopt},
    {"++64", std::nullopt},
    {"\xff", std::nullopt},
};

class ThresholdParsing : public ::testing::TestWithParam<ThresholdText> {};

TEST_P(ThresholdParsing, AcceptsOnlyAnUnsignedDecimal) {
    EXPECT_EQ(corvel::parse_threshold(GetParam().text), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Texts, ThresholdParsing, ::testing::ValuesIn(THRESHOLD_TEXTS));

// Pieces of a pooled batch: about eight per worker, never empty, and the
// whole range still covered when there are fewer items than pieces.
TEST(ChunkGrain, AboutEightPiecesPerWorker) {
    struct Case {
        size_t count, workers, grain;
    };
    for (const Case c : {Case{2000, 2, 125}, Case{20000, 2, 1250}, Case{15, 2, 1}, Case{0, 2, 1},
                         Case{100, 0, 12}, Case{33, 4, 1}}) {
        EXPECT_EQ(corvel::chunk_grain(c.count, c.workers), c.grain) << c.count << " " << c.workers;
    }
    std::vector<int> seen(1000, 0);
    corvel::for_each_chunk(seen.size(), true, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) ++seen[i];
    });
    EXPECT_EQ(seen, std::vector<int>(1000, 1));
}

// Rows group by their model-kind columns only: instance columns (here 1) may
// differ within a card, NaN matches NaN, and a card seen before is found again
// after others.
TEST(ModelCards, GroupRowsByModelParameterBits) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<uint32_t> model_ids{0, 2};
    const std::vector<double> rows{
        1.0, 5.0, nan,   // card 0
        1.0, 6.0, nan,   // card 0: only the instance column differs
        1.0, 5.0, 2.0,   // card 1
        -0.0, 5.0, nan,  // card 2: -0.0 and 0.0 and 1.0 differ in bits
        1.0, 7.0, nan,   // card 0 again
        1.0, 5.0, 2.0,   // card 1 again
    };
    for (const bool parallel : {false, true}) {
        const corvel::ModelCards cards = corvel::group_model_cards(model_ids, rows.data(), 6, 3, parallel);
        EXPECT_EQ(cards.card_of_device, (std::vector<uint32_t>{0, 0, 1, 2, 0, 1})) << parallel;
        EXPECT_EQ(cards.first_device, (std::vector<size_t>{0, 2, 3})) << parallel;
        // No model columns in the rows: one card.
        EXPECT_EQ(corvel::group_model_cards({5}, rows.data(), 6, 3, parallel).first_device,
                  std::vector<size_t>{0});
    }
    EXPECT_EQ(corvel::model_block_stride(40), 64u);
    EXPECT_EQ(corvel::model_block_stride(128), 128u);
    EXPECT_EQ(corvel::model_block_stride(0), 0u);
}

struct PoolDecision {
    std::optional<std::string> variable;  // nullopt: unset
    size_t count;
    bool parallel;
};
void PrintTo(const PoolDecision& c, std::ostream* os) {
    *os << (c.variable ? '"' + *c.variable + '"' : std::string("unset")) << " count " << c.count;
}

const PoolDecision POOL_DECISIONS[] = {
    {std::nullopt, 31, false},
    {std::nullopt, 32, true},
    {std::string("64"), 63, false},
    {std::string("+64"), 64, true},
    {std::string("0"), 0, true},
    {std::string("-1"), 31, false},
    {std::string("-1"), 32, true},
    {std::string("64 "), 32, true},
    {std::string(""), 31, false},
    {std::string("18446744073709551616"), 32, true},
    {std::string("18446744073709551615"), SIZE_MAX - 1, false},
    {std::string("18446744073709551615"), SIZE_MAX, true},
};

class PoolThreshold : public ::testing::TestWithParam<PoolDecision> {};

// Read from the environment on every call; unset or malformed means 32.
TEST_P(PoolThreshold, DecidesOnTheCount) {
    const PoolDecision& c = GetParam();
    const ScopedThreshold threshold(c.variable);
    EXPECT_EQ(corvel::use_parallel(c.count), c.parallel);
}

INSTANTIATE_TEST_SUITE_P(Environment, PoolThreshold, ::testing::ValuesIn(POOL_DECISIONS));

// ---- Serial and pool give the same bits ------------------------------------------

// A diode batch with every device different: some collapsed, some with
// series resistance, various areas and voltages.
struct DiodeBatch {
    static constexpr size_t NODES = 3, PARAMS = 5;
    size_t devices;
    std::vector<double> params, voltages;

    explicit DiodeBatch(size_t count) : devices(count) {
        for (size_t d = 0; d < count; ++d) {
            const double rs = d % 3 == 0 ? NaN : 1.0 + static_cast<double>(d % 7);
            params.insert(params.end(), {1e-14 * (1 + d % 5), NaN, rs, NaN, 0.5 + 0.25 * (d % 4)});
            const double v = 0.01 * static_cast<double>(d % 60);
            voltages.insert(voltages.end(), {v, -0.1 * v, 0.9 * v});
        }
    }
};

TEST(DirectBatch, SerialAndPoolResultsAreBitIdentical) {
    const ModelMetadata diode = load_with("diode", 2);
    const DiodeBatch batch(200);
    for (const bool residual_only : {false, true}) {
        std::optional<BatchOutputs> serial, pool;
        {
            const ScopedThreshold threshold(ALWAYS_SERIAL);
            serial = eval_direct(diode.model_id, 3, 5, 0, batch.params, batch.voltages, residual_only);
        }
        {
            const ScopedThreshold threshold(ALWAYS_POOL);
            pool = eval_direct(diode.model_id, 3, 5, 0, batch.params, batch.voltages, residual_only);
        }
        EXPECT_TRUE(serial->same_bits(*pool)) << (residual_only ? "residual" : "full");
        EXPECT_NE(serial->currents[3 * 199 + 1], SENTINEL);  // the last device was evaluated
    }
}

// Whether a batch ran on the pool, seen through the rendezvous model: each
// device waits up to 50 ms for another evaluation to start and reports 1 if
// one did. Devices that run one after another on the calling thread never
// meet; on the pool, the caller and a worker do.
bool any_device_met(const BatchOutputs& out, size_t devices) {
    bool met = false;
    for (size_t d = 0; d < devices; ++d) met = met || out.current(d, 0) == 1.0;
    return met;
}

// With the variable unset, 31 devices (or handle rows) run serially and 32 on
// the pool.
TEST(DirectBatch, DefaultThresholdSendsThirtyTwoToThePool) {
    if (tbb::this_task_arena::max_concurrency() < 2) GTEST_SKIP() << "the pool has one thread";
    const ModelMetadata rendezvous = load_with("rendezvous", 1);
    const uint64_t handle = osdi_setup_batch_ffi(rendezvous.model_id, 1, 1, std::vector<double>{0.05}.data());
    ASSERT_NE(handle, 0u);
    const ScopedThreshold threshold(std::nullopt);
    for (const size_t count : {size_t{31}, size_t{32}}) {
        const std::vector<double> params(count, 0.05), voltages(count, 0.0);
        EXPECT_EQ(any_device_met(eval_direct(rendezvous.model_id, 1, 1, 0, params, voltages), count),
                  count == 32)
            << count << " devices";
        EXPECT_EQ(any_device_met(eval_handle(handle, 1, 0, voltages), count), count == 32)
            << count << " handle rows";
    }
    osdi_free_handle_ffi(handle);
}

// Every device is set up afresh in zero-filled blocks, however often a thread
// has evaluated before: the counter model's eval and setup counts are 1.
TEST(DirectBatch, EveryDeviceStartsFromAFreshSetup) {
    const ModelMetadata counter = load_with("counter", 1);
    const std::vector<double> voltages(2 * 40, 0.0);
    for (const char* mode : {ALWAYS_SERIAL, ALWAYS_POOL, ALWAYS_SERIAL}) {
        const ScopedThreshold threshold(mode);
        for (const bool residual_only : {false, true}) {
            const BatchOutputs out = eval_direct(counter.model_id, 2, 0, 0, {}, voltages, residual_only);
            EXPECT_EQ(out.currents, std::vector<double>(2 * 40, 1.0)) << mode;
        }
    }
}

// ---- Parameter row widths -----------------------------------------------------------

struct WidthCase {
    const char* name;
    size_t width;
    std::vector<double> row;  // width values
    double current;           // resistor at V = (1, 0): m / r
};
void PrintTo(const WidthCase& c, std::ostream* os) { *os << c.name; }

// The resistor: id 0 r (default 1000), id 1 m (default 1).
const WidthCase WIDTH_CASES[] = {
    {"ExactRow", 2, {500, 4}, 4.0 / 500},
    {"WiderRowExtraColumnsIgnored", 5, {500, 4, 1, 2, 3}, 4.0 / 500},
    {"NarrowerRowRestDefault", 1, {500}, 1.0 / 500},
    {"AllNaNRowAllDefaults", 2, {NaN, NaN}, 1.0 / 1000},
    {"ZeroWidthAllDefaults", 0, {}, 1.0 / 1000},
};

class ParameterWidth : public ::testing::TestWithParam<WidthCase> {};

TEST_P(ParameterWidth, AppliesTheRowToEveryDevice) {
    const WidthCase& c = GetParam();
    const ModelMetadata resistor = load_with("resistor", 0);
    constexpr size_t devices = 3;
    std::vector<double> params;
    for (size_t d = 0; d < devices; ++d) params.insert(params.end(), c.row.begin(), c.row.end());
    const std::vector<double> voltages{1, 0, 1, 0, 1, 0};
    for (const bool residual_only : {false, true}) {
        const BatchOutputs out =
            eval_direct(resistor.model_id, 2, c.width, 0, params, voltages, residual_only);
        for (size_t d = 0; d < devices; ++d) {
            EXPECT_DOUBLE_EQ(out.current(d, 0), c.current);
            EXPECT_DOUBLE_EQ(out.current(d, 1), -c.current);
            if (!residual_only) {
                EXPECT_DOUBLE_EQ(out.conductance(d, 0, 1), -c.current);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ParameterWidth, ::testing::ValuesIn(WIDTH_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- What each variant writes --------------------------------------------------------

// The residual variant writes currents, charges and new_state, the same
// values as the full variant. (It takes no Jacobian arrays; that the kernel
// leaves Jacobian rows alone in this mode is KernelSteps'
// ResidualOnlyLeavesJacobianRowsAlone.)
TEST(DirectBatch, ResidualVariantMatchesFullResiduals) {
    const ModelMetadata diode = load_with("diode", 2);
    const DiodeBatch batch(8);
    const BatchOutputs full = eval_direct(diode.model_id, 3, 5, 0, batch.params, batch.voltages);
    const BatchOutputs residual =
        eval_direct(diode.model_id, 3, 5, 0, batch.params, batch.voltages, true);
    EXPECT_EQ(residual.currents, full.currents);
    EXPECT_EQ(residual.charges, full.charges);
}

// new_state is what the model wrote into its next state (the probe writes
// 42 and 43), whatever old_state held.
TEST(DirectBatch, NewStateIsTheModelsNextState) {
    const ModelMetadata probe = load_with("probe", 2);
    constexpr size_t devices = 4, n = 10, states = 2;
    const std::vector<double> voltages(devices * n, 0.5);
    const std::vector<double> old_state(devices * states, 7.5);
    for (const bool residual_only : {false, true}) {
        BatchOutputs out(devices, n, states);
        if (residual_only) {
            batched_osdi_residual_eval_ffi(probe.model_id, devices, n, 0, states, voltages.data(),
                                           nullptr, old_state.data(), out.currents.data(),
                                           out.charges.data(), out.new_state.data());
        } else {
            batched_osdi_eval_ffi(probe.model_id, devices, n, 0, states, voltages.data(), nullptr,
                                  old_state.data(), out.currents.data(), out.conductances.data(),
                                  out.charges.data(), out.capacitances.data(),
                                  out.new_state.data());
        }
        for (size_t d = 0; d < devices; ++d) {
            EXPECT_EQ(out.new_state[d * states], 42.0);
            EXPECT_EQ(out.new_state[d * states + 1], 43.0);
        }
    }
}

// ---- Calls that write nothing -----------------------------------------------------------

struct NothingCase {
    const char* name;
    uint32_t model_id_offset;  // added to a loaded model's id; large: unknown
    size_t devices;
    size_t nodes;
    bool residual_only;
    const char* threshold;
    std::string diagnostic;  // expected standard-error text
};
void PrintTo(const NothingCase& c, std::ostream* os) { *os << c.name; }

constexpr uint32_t UNKNOWN = 1000000;

// The resistor has 2 nodes.
const NothingCase NOTHING_CASES[] = {
    // "{id}" stands for the model id called.
    {"UnknownModel", UNKNOWN, 2, 2, false, ALWAYS_SERIAL,
     "batched_osdi_eval: unknown model_id={id}\n"},
    {"UnknownModelResidual", UNKNOWN, 2, 2, true, ALWAYS_SERIAL,
     "batched_osdi_residual_eval: unknown model_id={id}\n"},
    {"UnknownModelNoDevices", UNKNOWN, 0, 2, false, ALWAYS_SERIAL,
     "batched_osdi_eval: unknown model_id={id}\n"},
    {"TooFewNodes", 0, 2, 1, false, ALWAYS_SERIAL,
     "batched_osdi_eval: num_nodes=1 must equal model.num_nodes=2\n"},
    {"TooManyNodes", 0, 2, 3, false, ALWAYS_POOL,
     "batched_osdi_eval: num_nodes=3 must equal model.num_nodes=2\n"},
    {"TooManyNodesResidual", 0, 2, 3, true, ALWAYS_SERIAL,
     "batched_osdi_residual_eval: num_nodes=3 must equal model.num_nodes=2\n"},
    {"ZeroNodes", 0, 2, 0, true, ALWAYS_SERIAL,
     "batched_osdi_residual_eval: num_nodes=0 must equal model.num_nodes=2\n"},
    {"NoDevices", 0, 0, 2, false, ALWAYS_SERIAL, ""},
    {"NoDevicesResidual", 0, 0, 2, true, ALWAYS_SERIAL, ""},
    {"NoDevicesOnThePool", 0, 0, 2, false, ALWAYS_POOL, ""},
};

class DirectNothingWritten : public ::testing::TestWithParam<NothingCase> {};

// Every output, new_state included, keeps what the caller's memory held. A
// refusal becomes the last-error text, so that a C caller of these void entry
// points can see it; a call that went ahead leaves the text (set here by a
// failed load) as it was.
TEST_P(DirectNothingWritten, LeavesOutputsAloneAndRecordsARefusal) {
    const NothingCase& c = GetParam();
    const ModelMetadata resistor = load_with("resistor", 1);
    const ModelMetadata failed = load_osdi_library(model_path("no_such_model").c_str(), 4);
    ASSERT_FALSE(failed.success);
    const std::string error_before = last_error();
    ASSERT_FALSE(error_before.empty());

    const uint32_t model_id = resistor.model_id + c.model_id_offset;
    constexpr size_t rows = 2, width = 3, states = 2;  // room for the widest call
    const std::vector<double> voltages(rows * width, 1.0), params(rows * 2, NaN),
        old_state(rows * states, 3.0);
    BatchOutputs out(rows, width, states);
    const ScopedThreshold threshold(c.threshold);
    StderrCapture capture;
    if (c.residual_only) {
        batched_osdi_residual_eval_ffi(model_id, c.devices, c.nodes, 2, states, voltages.data(),
                                       params.data(), old_state.data(), out.currents.data(),
                                       out.charges.data(), out.new_state.data());
    } else {
        batched_osdi_eval_ffi(model_id, c.devices, c.nodes, 2, states, voltages.data(),
                              params.data(), old_state.data(), out.currents.data(),
                              out.conductances.data(), out.charges.data(),
                              out.capacitances.data(), out.new_state.data());
    }
    std::string diagnostic = c.diagnostic;
    if (const size_t at = diagnostic.find("{id}"); at != std::string::npos) {
        diagnostic.replace(at, 4, std::to_string(model_id));
    }
    EXPECT_EQ(capture.finish(), diagnostic);
    EXPECT_TRUE(out.untouched());
    EXPECT_EQ(last_error(),
              diagnostic.empty() ? error_before : diagnostic.substr(0, diagnostic.size() - 1));
}

INSTANTIATE_TEST_SUITE_P(Calls, DirectNothingWritten, ::testing::ValuesIn(NOTHING_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A model without nodes and with zero-sized data blocks evaluates without
// stopping the process, serially and on the pool, and writes nothing.
TEST(DirectBatch, ModelWithoutNodesOrData) {
    const ModelMetadata empty = load_with("empty_model", 1);
    ASSERT_EQ(empty.num_nodes, 0u);
    double state[4] = {SENTINEL, SENTINEL, SENTINEL, SENTINEL};
    for (const char* threshold_text : {ALWAYS_SERIAL, ALWAYS_POOL}) {
        const ScopedThreshold threshold(threshold_text);
        StderrCapture capture;
        batched_osdi_eval_ffi(empty.model_id, 64, 0, 0, 0, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr);
        batched_osdi_residual_eval_ffi(empty.model_id, 64, 0, 0, 0, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr);
        // With states, new_state is still zeroed.
        batched_osdi_residual_eval_ffi(empty.model_id, 2, 0, 0, 2, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, state);
        EXPECT_EQ(capture.finish(), "");
    }
    for (const double x : state) EXPECT_EQ(x, 0.0);
}

}  // namespace

// Device setup: how a parameter row reaches the model (skip rules, integer
// values), what setup_model and setup_instance are given, and the node
// mapping that collapsed pairs produce.
//
// The probe model reports, in its resistive residual, what it was given and
// any misuse it noticed; the collapse model collapses the pairs its "mask"
// selects.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "eval/device_setup.h"
#include "eval_test_support.h"
#include "registry/registry.h"

namespace {

using namespace corvel_test;

// What the probe reports in currents[k] (its node k).
enum ProbeSlot : size_t {
    FLAGS = 0,
    TEMPERATURE = 1,
    GMIN = 2,
    NUM_SIM_PARAMS = 3,
    RVAL = 4,
    IVAL = 5,
    INST_R = 6,
    INST_I = 7,
    ANOMALIES = 8,
    RVAL_GIVEN = 9,
    PROBE_NODES = 10,
};
// Probe parameter ids (row columns).
enum ProbeParam : size_t { P_RVAL, P_IVAL, P_SVAL, P_OPV, P_INST_R, P_INST_I, PROBE_PARAMS };
constexpr size_t PROBE_STATES = 2;

// Results of `devices` devices of a model with `n` nodes and `states` state
// slots, set up from `rows` (devices x width) through direct evaluation or
// through a batch handle, at voltages of 0.5.
enum class Path { Direct, Handle };

BatchOutputs evaluate_rows(uint32_t model_id, size_t n, size_t states, Path path, size_t width,
                           const std::vector<double>& rows, size_t devices) {
    const std::vector<double> voltages(devices * n, 0.5);
    if (path == Path::Direct) {
        return eval_direct(model_id, n, width, states, rows, voltages);
    }
    const uint64_t handle = osdi_setup_batch_ffi(model_id, devices, width, rows.data());
    EXPECT_NE(handle, 0u);
    BatchOutputs out = eval_handle(handle, n, states, voltages);
    osdi_free_handle_ffi(handle);
    return out;
}

BatchOutputs probe_reports(uint32_t model_id, Path path, size_t width,
                           const std::vector<double>& rows, size_t devices) {
    return evaluate_rows(model_id, PROBE_NODES, PROBE_STATES, path, width, rows, devices);
}

// ---- Parameter rows --------------------------------------------------------

struct ParamCase {
    const char* name;
    std::vector<double> row;  // its size is the row width
    double rval, ival, inst_r, inst_i, rval_given;
};
void PrintTo(const ParamCase& c, std::ostream* os) { *os << c.name; }

// Defaults of the probe: rval 7, ival 3, inst_r 2, inst_i -1.
const ParamCase PARAM_CASES[] = {
    {"AllNaNKeepsDefaults", {NaN, NaN, NaN, NaN, NaN, NaN}, 7, 3, 2, -1, 0},
    {"GivenZeroOverridesDefault", {0, 0, NaN, NaN, 0, 0}, 0, 0, 0, 0, 1},
    {"RealValuesStoredExactly", {2.5, NaN, NaN, NaN, 1e-300, NaN}, 2.5, 3, 1e-300, -1, 1},
    // A string parameter and an operating-point variable are never written
    // (the probe flags any access to them as an anomaly).
    {"StringAndOpvarNeverWritten", {NaN, NaN, 5.0, 6.0, NaN, NaN}, 7, 3, 2, -1, 0},
    {"NarrowRowLeavesTheRestAtDefaults", {1.5, 4}, 1.5, 4, 2, -1, 1},
    {"WideRowIgnoresExtraColumns", {1.5, 4, NaN, NaN, 6.5, 8, 1e9, 1e9, 1e9}, 1.5, 4, 6.5, 8, 1},
    {"EmptyRowKeepsDefaults", {}, 7, 3, 2, -1, 0},
};

class ProbeParameterRows : public ::testing::TestWithParam<ParamCase> {};

TEST_P(ProbeParameterRows, ReachTheModelThroughAccess) {
    const ParamCase& c = GetParam();
    const ModelMetadata probe = load_with("probe", 1);
    for (const Path path : {Path::Direct, Path::Handle}) {
        SCOPED_TRACE(path == Path::Direct ? "direct" : "handle");
        const BatchOutputs out = probe_reports(probe.model_id, path, c.row.size(), c.row, 1);
        EXPECT_EQ(out.current(0, RVAL), c.rval);
        EXPECT_EQ(out.current(0, IVAL), c.ival);
        EXPECT_EQ(out.current(0, INST_R), c.inst_r);
        EXPECT_EQ(out.current(0, INST_I), c.inst_i);
        EXPECT_EQ(out.current(0, RVAL_GIVEN), c.rval_given);
        // Access flags, terminal count, null handle, no string parameters.
        EXPECT_EQ(out.current(0, ANOMALIES), 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ProbeParameterRows, ::testing::ValuesIn(PARAM_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

struct IntegerCase {
    const char* name;
    double value;
    const char* refused_as;  // the value as the refusal prints it; null: accepted as it is
};
void PrintTo(const IntegerCase& c, std::ostream* os) { *os << c.name; }

const IntegerCase INTEGER_CASES[] = {
    {"WholeNumber", 2.0, nullptr},
    {"NegativeWholeNumber", -3.0, nullptr},
    {"NegativeZero", -0.0, nullptr},
    {"Max", 2147483647.0, nullptr},
    {"Min", -2147483648.0, nullptr},
    {"PositiveFraction", 1.9, "1.9"},
    {"NegativeFraction", -1.9, "-1.9"},
    {"Half", 0.5, "0.5"},
    {"JustAboveAWholeNumber", 2.0000000000000004, "2.0000000000000004"},
    {"PlusInfinity", INF, "inf"},
    {"MinusInfinity", -INF, "-inf"},
    {"BeyondMax", 2147483648.0, "2147483648"},
    {"BeyondMin", -2147483649.0, "-2147483649"},
    {"Large", 1e12, "1e+12"},
};

class IntegerParameters : public ::testing::TestWithParam<IntegerCase> {};

// The model parameter ival and the instance parameter inst_i, each alone in
// device 1 of two, directly and through a handle: a whole number in int32's
// range reaches the model as it is; anything else refuses the call, naming
// the parameter, since the model would see it truncated.
TEST_P(IntegerParameters, TakeWholeNumbersOnly) {
    const IntegerCase& c = GetParam();
    const ModelMetadata probe = load_with("probe", 1);
    for (const auto& [param, slot, name] :
         {std::tuple{P_IVAL, IVAL, "ival"}, std::tuple{P_INST_I, INST_I, "inst_i"}}) {
        std::vector<double> rows(2 * PROBE_PARAMS, NaN);
        rows[PROBE_PARAMS + param] = c.value;
        for (const Path path : {Path::Direct, Path::Handle}) {
            SCOPED_TRACE(std::string(name) + (path == Path::Direct ? " direct" : " handle"));
            if (c.refused_as == nullptr) {
                const BatchOutputs out = probe_reports(probe.model_id, path, PROBE_PARAMS, rows, 2);
                EXPECT_EQ(out.current(1, slot), c.value);
                EXPECT_EQ(out.current(1, ANOMALIES), 0.0);
                continue;
            }
            const std::string refusal = std::string("integer parameter '") + name +
                                        "' of device 1 is " + c.refused_as +
                                        ": it takes a whole number from -2147483648 to 2147483647";
            StderrCapture quiet;
            if (path == Path::Direct) {
                const std::vector<double> voltages(2 * PROBE_NODES, 0.5);
                const BatchOutputs out =
                    eval_direct(probe.model_id, PROBE_NODES, PROBE_PARAMS, PROBE_STATES, rows, voltages);
                EXPECT_TRUE(out.untouched());
                EXPECT_EQ(last_error(), "batched_osdi_eval: " + refusal);
            } else {
                EXPECT_EQ(osdi_setup_batch_ffi(probe.model_id, 2, PROBE_PARAMS, rows.data()), 0u);
                EXPECT_EQ(last_error(), "osdi_setup_batch: " + refusal);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Values, IntegerParameters, ::testing::ValuesIn(INTEGER_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Every device has its own model data, so model parameters may differ from
// device to device within one batch.
TEST(DeviceSetup, ModelParametersMayDifferPerDevice) {
    const ModelMetadata probe = load_with("probe", 1);
    constexpr size_t devices = 5;
    std::vector<double> rows;
    for (size_t d = 0; d < devices; ++d) {
        rows.insert(rows.end(), {10.0 + d, static_cast<double>(d), NaN, NaN, -1.0 * d, NaN});
    }
    for (const Path path : {Path::Direct, Path::Handle}) {
        SCOPED_TRACE(path == Path::Direct ? "direct" : "handle");
        const BatchOutputs out = probe_reports(probe.model_id, path, PROBE_PARAMS, rows, devices);
        for (size_t d = 0; d < devices; ++d) {
            EXPECT_EQ(out.current(d, RVAL), 10.0 + d);
            EXPECT_EQ(out.current(d, IVAL), static_cast<double>(d));
            EXPECT_EQ(out.current(d, INST_R), -1.0 * d);
        }
    }
}

// flags_probe: ids 0 (model) and 1 (instance) have no storage, access
// returns null for them; ids 2 (g, model) and 3 (m, instance) are reported
// at nodes 1 and 2. The null ones are skipped and the rest still written.
TEST(DeviceSetup, NullAccessIsSkipped) {
    const ModelMetadata meta = load_with("flags_probe", 1);
    const std::vector<double> row{5.0, 6.0, 7.0, 8.0};
    for (const Path path : {Path::Direct, Path::Handle}) {
        SCOPED_TRACE(path == Path::Direct ? "direct" : "handle");
        const BatchOutputs out = evaluate_rows(meta.model_id, 3, 0, path, row.size(), row, 1);
        EXPECT_EQ(out.current(0, 1), 7.0);
        EXPECT_EQ(out.current(0, 2), 8.0);
    }
}

// many_params and twenty_params weigh parameter k (default k + 1) by k + 1:
// their conductance is 1e-3 * sum_k (k + 1) value_k, so a value that reaches
// another id than its own changes the current.
struct ParamsLayout {
    const char* model;
    size_t model_real, model_int, inst_real, inst_int;
};
void PrintTo(const ParamsLayout& c, std::ostream* os) { *os << c.model; }

class WeightedParameters : public ::testing::TestWithParam<ParamsLayout> {};

TEST_P(WeightedParameters, EveryValueReachesItsOwnId) {
    const ParamsLayout& c = GetParam();
    const size_t ints_from = c.model_real, inst_from = ints_from + c.model_int,
                 inst_ints_from = inst_from + c.inst_real, count = inst_ints_from + c.inst_int;
    const auto is_int = [&](size_t k) {
        return (k >= ints_from && k < inst_from) || k >= inst_ints_from;
    };
    const ModelMetadata meta = load_with(c.model, 1);
    ASSERT_EQ(meta.num_params, count);

    // Two devices with different rows; every third id keeps its default, and
    // integer values are whole numbers of either sign.
    constexpr size_t devices = 2;
    std::vector<double> rows;
    std::vector<double> expected;
    for (size_t d = 0; d < devices; ++d) {
        double sum = 0.0;
        for (size_t k = 0; k < count; ++k) {
            double given = 0.5 + 3.0 * static_cast<double>(k) + 100.0 * static_cast<double>(d);
            if (is_int(k)) given = (k % 2 == 0 ? 1.0 : -1.0) * static_cast<double>(k + 10 * d);
            double stored = given;
            if (k % 3 == 1) given = stored = NaN;
            rows.push_back(given);
            sum += (static_cast<double>(k) + 1.0) * (std::isnan(stored) ? k + 1.0 : stored);
        }
        expected.push_back(1e-3 * sum);
    }
    for (const Path path : {Path::Direct, Path::Handle}) {
        SCOPED_TRACE(path == Path::Direct ? "direct" : "handle");
        const BatchOutputs out = evaluate_rows(meta.model_id, 2, 0, path, count, rows, devices);
        for (size_t d = 0; d < devices; ++d) {
            EXPECT_EQ(out.conductance(d, 0, 0), expected[d]) << "device " << d;
            EXPECT_EQ(out.conductance(d, 1, 0), -expected[d]) << "device " << d;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Models, WeightedParameters,
                         ::testing::Values(ParamsLayout{"many_params", 15, 3, 5, 2},
                                           ParamsLayout{"twenty_params", 12, 2, 4, 2}),
                         [](const auto& info) { return std::string(info.param.model); });

// ---- What the setups are given ------------------------------------------------

struct SimCase {
    const char* name;
    double temperature;
    std::vector<SimParam> sim_params;
    double gmin;  // -1 when no "gmin" is among them
};
void PrintTo(const SimCase& c, std::ostream* os) { *os << c.name; }

const SimCase SIM_CASES[] = {
    {"NoSimulatorParameters", 300.0, {}, -1.0},
    {"GminOnly", 350.5, {{"gmin", 1e-12}}, 1e-12},
    {"GminAmongOthers", 1.0, {{"abstol", 1e-9}, {"gmin", 2e-12}, {"scale", 1.0}}, 2e-12},
};

class SimulatorSettings : public ::testing::TestWithParam<SimCase> {};

// The load-time temperature reaches setup_instance, the simulator parameters
// reach the model (with no string parameters), in both setup paths.
TEST_P(SimulatorSettings, ReachTheModel) {
    const SimCase& c = GetParam();
    const ModelMetadata probe = load_with("probe", 1, c.temperature, c.sim_params);
    for (const Path path : {Path::Direct, Path::Handle}) {
        SCOPED_TRACE(path == Path::Direct ? "direct" : "handle");
        const BatchOutputs out = probe_reports(probe.model_id, path, 0, {}, 2);
        for (size_t d = 0; d < 2; ++d) {
            EXPECT_EQ(out.current(d, TEMPERATURE), c.temperature);
            EXPECT_EQ(out.current(d, GMIN), c.gmin);
            EXPECT_EQ(out.current(d, NUM_SIM_PARAMS), static_cast<double>(c.sim_params.size()));
            EXPECT_EQ(out.current(d, ANOMALIES), 0.0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Loads, SimulatorSettings, ::testing::ValuesIn(SIM_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The probe reports setup errors (and hands over a malloc'ed error list)
// when rval > 1e6 and when inst_r < 0. Evaluation goes ahead regardless, and
// the lists must be released: the address-sanitizer build's leak check fails
// this test if a single one is lost.
TEST(DeviceSetup, SetupErrorsAreIgnoredAndReleased) {
    const ModelMetadata probe = load_with("probe", 1);
    constexpr size_t devices = 64;
    std::vector<double> rows;
    for (size_t d = 0; d < devices; ++d) {
        rows.insert(rows.end(), {2e6 + d, NaN, NaN, NaN, -1.0 - d, NaN});
    }
    for (int call = 0; call < 10; ++call) {
        const std::vector<double> voltages(devices * PROBE_NODES, 0.5);
        const BatchOutputs direct =
            eval_direct(probe.model_id, PROBE_NODES, PROBE_PARAMS, PROBE_STATES, rows, voltages);
        const BatchOutputs residual = eval_direct(probe.model_id, PROBE_NODES, PROBE_PARAMS,
                                                  PROBE_STATES, rows, voltages, true);
        for (size_t d = 0; d < devices; ++d) {
            ASSERT_EQ(direct.current(d, RVAL), 2e6 + d);
            ASSERT_EQ(direct.current(d, INST_R), -1.0 - d);
            ASSERT_EQ(residual.current(d, RVAL), 2e6 + d);
        }
    }
    const BatchOutputs prepared =
        probe_reports(probe.model_id, Path::Handle, PROBE_PARAMS, rows, devices);
    EXPECT_EQ(prepared.current(devices - 1, RVAL), 2e6 + devices - 1);
}

// ---- Node mapping ------------------------------------------------------------

// The node mapping setup_device writes into the instance data of `model`
// for the given parameter row.
std::vector<uint32_t> node_mapping_after_setup(uint32_t model_id, const std::vector<double>& row) {
    const corvel::ModelLookup found = corvel::lookup_model(model_id);
    if (found.model == nullptr) {
        ADD_FAILURE() << "model " << model_id << " not registered";
        return {};
    }
    const corvel::LoadedOsdi& model = *found.model;
    // Zero-filled blocks from operator new, 16-byte aligned as the callers
    // provide them.
    std::vector<std::byte> model_data(model.model_size), instance_data(model.instance_size);
    std::vector<int32_t> work;
    corvel::setup_device(model, row, model_data.data(), instance_data.data(), instance_data.size(),
                         work);
    std::vector<uint32_t> mapping(model.num_nodes);
    std::memcpy(mapping.data(), instance_data.data() + model.node_mapping_offset,
                mapping.size() * sizeof(uint32_t));
    return mapping;
}

struct MappingCase {
    const char* name;
    const char* model;
    std::vector<double> row;
    std::vector<uint32_t> mapping;  // the number of nodes stands for ground
};
void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.name; }

// collapse: 4 nodes; mask bit j collapses pair j of (3,2), (2,1), (1,gnd),
// (3,gnd), (7,0). diode: 3 nodes; pair (0,2) collapses when rs <= 0 (rs
// defaults to 0).
const MappingCase MAPPING_CASES[] = {
    {"NoPairTakenIsIdentity", "collapse", {0}, {0, 1, 2, 3}},
    {"PairMergesIntoSmallerNode", "collapse", {1}, {0, 1, 2, 2}},
    {"ChainedPairsShareTheSmallestNode", "collapse", {3}, {0, 1, 1, 1}},
    {"NodeMergedIntoGround", "collapse", {4}, {0, 4, 2, 3}},
    {"ChainIntoGroundTakesAllToGround", "collapse", {6}, {0, 4, 4, 3}},
    {"MergedThenGrounded", "collapse", {9}, {0, 1, 4, 4}},
    {"OutOfRangePairIgnored", "collapse", {16}, {0, 1, 2, 3}},
    {"OutOfRangePairIgnoredAmongOthers", "collapse", {17}, {0, 1, 2, 2}},
    {"AllPairs", "collapse", {31}, {0, 4, 4, 4}},
    {"DiodeDefaultCollapsesItsSeriesNode", "diode", {NaN, NaN, NaN, NaN, NaN}, {0, 1, 0}},
    {"DiodeWithSeriesResistanceKeepsIt", "diode", {NaN, NaN, 10.0, NaN, NaN}, {0, 1, 2}},
    // No parameters written, but both setups and the collapse still run.
    {"EmptyRowStillCollapses", "diode", {}, {0, 1, 0}},
};

class NodeMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(NodeMapping, FollowsTheTakenPairs) {
    const MappingCase& c = GetParam();
    const ModelMetadata meta = load_with(c.model, 1);
    EXPECT_EQ(node_mapping_after_setup(meta.model_id, c.row), c.mapping);
}

INSTANTIATE_TEST_SUITE_P(Pairs, NodeMapping, ::testing::ValuesIn(MAPPING_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// What a simulator hands a model besides voltages and parameters: state kept
// from one evaluation to the next, voltage limiting through the library's
// limit table, the time and a temperature per device. The contract test
// model reports each of them in a node of its residual (see
// tests/models/contract.c).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "corvel.h"
#include "test_support.h"

namespace {

constexpr size_t N = 4;       // nodes: v, chk, time, temp
constexpr size_t P = 6;       // fn, a1, a2, r0, tc, g
constexpr size_t S = 2;       // limited value, carried count
constexpr double NaN = std::nan("");

struct Outputs {
    explicit Outputs(size_t rows)
        : currents(rows * N), resist(rows), charges(rows * N), react(rows), new_state(rows * S),
          status(rows), rhs_resist(rows * N, -1.0), rhs_react(rows * N, -1.0) {}
    std::vector<double> currents, resist, charges, react, new_state;
    std::vector<uint32_t> status;
    std::vector<double> rhs_resist, rhs_react;
    int returned = -1;  // what corvel_eval_model returned

    CorvelEvalOutputs record() {
        CorvelEvalOutputs o{};
        o.currents = currents.data();
        o.resist_jacobian = resist.data();
        o.charges = charges.data();
        o.react_jacobian = react.data();
        o.new_state = new_state.data();
        o.status = status.data();
        o.limit_rhs_resist = rhs_resist.data();
        o.limit_rhs_react = rhs_react.data();
        return o;
    }
};

std::vector<double> row(double fn, double a1, double a2 = NaN, double g = NaN) {
    return {fn, a1, a2, NaN, NaN, g};
}

class Contract : public ::testing::Test {
protected:
    void SetUp() override {
        meta = corvel_test::load_model("contract");
        ASSERT_TRUE(meta.success) << corvel_test::last_error();
        ASSERT_EQ(meta.num_nodes, N);
        ASSERT_EQ(meta.num_states, S);
    }
    // One compact direct evaluation of one device per row.
    Outputs eval(const std::vector<double>& params, const std::vector<double>& voltages,
                 const std::vector<double>& old_state, const CorvelEvalOptions* options) {
        const size_t rows = voltages.size() / N;
        Outputs out(rows);
        const CorvelEvalOutputs record = out.record();
        out.returned = corvel_eval_model(meta.model_id, CORVEL_OUTPUTS_COMPACT, rows, N, P, S,
                                         voltages.data(), params.data(),
                                         old_state.empty() ? nullptr : old_state.data(), &record,
                                         options);
        return out;
    }
    ModelMetadata meta{};
};

// ---- The limit functions, called by the model through its table -----------------

struct LimitCase {
    const char* name;
    double fn, a1, a2;
    bool init;
    double vnew, vold;
    double limited;
    bool check;
};

// Hand-computed from the SPICE3 definitions.
const LimitCase kLimitCases[] = {
    // pnjlim(vt = 0.025, vcrit = 0.6)
    {"pnjlim init gives vcrit", 0, 0.025, 0.6, true, 0.3, 0.0, 0.6, true},
    {"pnjlim below vcrit", 0, 0.025, 0.6, false, 0.5, 0.4, 0.5, false},
    {"pnjlim small step above vcrit", 0, 0.025, 0.6, false, 0.62, 0.6, 0.62, false},
    {"pnjlim forward from on", 0, 0.025, 0.6, false, 2.0, 0.5, 0.5 + 0.025 * std::log(61.0), true},
    {"pnjlim forward from off", 0, 0.025, 0.6, false, 1.0, -0.2, 0.025 * std::log(40.0), true},
    // fetlim(vto = 0.5)
    {"fetlim init gives vto + 0.1", 1, 0.5, NaN, true, 3.0, 0.0, 0.6, true},
    {"fetlim off turning on", 1, 0.5, NaN, false, 3.0, 0.0, 1.0, true},
    {"fetlim on staying on", 1, 0.5, NaN, false, 20.0, 5.0, 16.0, true},
    {"fetlim middle increasing", 1, 0.5, NaN, false, 6.0, 1.0, 4.5, true},
    {"fetlim middle small step", 1, 0.5, NaN, false, 1.2, 1.0, 1.2, false},
    // limvds
    {"limvds init gives 0.1", 2, NaN, NaN, true, 3.0, 1.0, 0.1, true},
    {"limvds low rising", 2, NaN, NaN, false, 10.0, 1.0, 4.0, true},
    {"limvds high rising", 2, NaN, NaN, false, 30.0, 5.0, 17.0, true},
    {"limvds high falling", 2, NaN, NaN, false, 1.0, 5.0, 2.0, true},
    {"limvds low falling", 2, NaN, NaN, false, -2.0, 1.0, -0.5, true},
    {"limvds small step", 2, NaN, NaN, false, 2.0, 1.0, 2.0, false},
    // limitlog(limit = 1)
    {"limitlog init gives 0", 3, 1.0, NaN, true, 5.0, 2.0, 0.0, true},
    {"limitlog up", 3, 1.0, NaN, false, 11.0, 0.0, 1.0 + std::log10(11.0), true},
    {"limitlog down", 3, 1.0, NaN, false, -101.0, 0.0, -1.0 - std::log10(101.0), true},
    {"limitlog within", 3, 1.0, NaN, false, 0.5, 0.0, 0.5, false},
};

TEST_F(Contract, EachLimitFunctionThroughTheTable) {
    for (const LimitCase& c : kLimitCases) {
        SCOPED_TRACE(c.name);
        const CorvelEvalOptions options{c.init ? CORVEL_LIMIT_FIRST : CORVEL_LIMIT_ON, nullptr, 0,
                                        nullptr, 0};
        const Outputs out = eval(row(c.fn, c.a1, c.a2), {c.vnew, 0, 0, 0}, {c.vold, 0}, &options);
        EXPECT_EQ(out.returned, 0);
        EXPECT_NEAR(out.currents[0], c.limited, 1e-12);
        EXPECT_EQ(out.currents[1], c.check ? 1.0 : 0.0);
        EXPECT_EQ(out.status[0] & CORVEL_EVAL_LIM, c.check ? CORVEL_EVAL_LIM : 0u);
        // The limited value is the next state: the next iteration's vold.
        EXPECT_EQ(out.new_state[0], out.currents[0]);
        // Off, the same call evaluates at the given voltage.
        const Outputs off = eval(row(c.fn, c.a1, c.a2), {c.vnew, 0, 0, 0}, {c.vold, 0}, nullptr);
        EXPECT_EQ(off.currents[0], c.vnew);
        EXPECT_EQ(off.currents[1], 0.0);
        EXPECT_EQ(off.status[0], 0u);
    }
}

// The right-hand sides are g (resistive) and g/2 (reactive) times the
// limited minus the given voltage, at node v only; zero without limiting.
TEST_F(Contract, LimitRightHandSides) {
    const double g = 2.0, vnew = 2.0, vold = 0.5;
    const double limited = 0.5 + 0.025 * std::log(61.0);
    const CorvelEvalOptions on{CORVEL_LIMIT_ON, nullptr, 0, nullptr, 0};
    const Outputs out = eval(row(0, 0.025, 0.6, g), {vnew, 0, 0, 0}, {vold, 0}, &on);
    EXPECT_NEAR(out.rhs_resist[0], g * (limited - vnew), 1e-12);
    EXPECT_NEAR(out.rhs_react[0], 0.5 * g * (limited - vnew), 1e-12);
    for (size_t k = 1; k < N; ++k) {
        EXPECT_EQ(out.rhs_resist[k], 0.0);
        EXPECT_EQ(out.rhs_react[k], 0.0);
    }
    const Outputs off = eval(row(0, 0.025, 0.6, g), {vnew, 0, 0, 0}, {vold, 0}, nullptr);
    EXPECT_EQ(off.rhs_resist, std::vector<double>(N, 0.0));
    EXPECT_EQ(off.rhs_react, std::vector<double>(N, 0.0));
}

// ---- State ----------------------------------------------------------------------

TEST_F(Contract, StateIsReadAndWrittenDirectAndByHandle) {
    const std::vector<double> params = {0, 0.025, 0.6, NaN, NaN, NaN, 0, 0.025, 0.6, NaN, NaN, NaN};
    const std::vector<double> voltages(2 * N, 0.1);
    const Outputs direct = eval(params, voltages, {0.0, 5.0, 0.0, 7.0}, nullptr);
    EXPECT_EQ(direct.new_state[1], 6.0);
    EXPECT_EQ(direct.new_state[3], 8.0);
    EXPECT_EQ(eval(params, voltages, {}, nullptr).new_state[1], 1.0);  // NULL: zero state

    const uint64_t handle = osdi_setup_batch_ffi(meta.model_id, 2, P, params.data());
    ASSERT_NE(handle, 0u);
    Outputs out(2);
    const CorvelEvalOutputs record = out.record();
    const std::vector<double> old_state = {0.0, 5.0, 0.0, 7.0};
    corvel_eval_handle(handle, CORVEL_OUTPUTS_RESIDUAL_COMPACT, 2, N, S, voltages.data(),
                       old_state.data(), &record, nullptr);
    EXPECT_EQ(out.new_state, direct.new_state);
    // The classic entry points read old_state too.
    std::vector<double> currents(2 * N), charges(2 * N), new_state(2 * S);
    batched_osdi_residual_eval_handle_ffi(handle, 2, N, S, voltages.data(), old_state.data(),
                                          currents.data(), charges.data(), new_state.data());
    EXPECT_EQ(new_state, direct.new_state);
    osdi_free_handle_ffi(handle);
}

// ---- Time and temperature ---------------------------------------------------------

TEST_F(Contract, TimeReachesTheModel) {
    const std::vector<double> params = {0, NaN, NaN, NaN, NaN, NaN, 0, NaN, NaN, NaN, NaN, NaN};
    const std::vector<double> voltages(2 * N, 0.0);
    EXPECT_EQ(eval(params, voltages, {}, nullptr).currents[2], 0.0);
    const double one = 1.5e-9;
    const CorvelEvalOptions shared{CORVEL_LIMIT_OFF, &one, 1, nullptr, 0};
    const Outputs a = eval(params, voltages, {}, &shared);
    EXPECT_EQ(a.currents[2], one);
    EXPECT_EQ(a.currents[N + 2], one);
    const double per_row[] = {1e-6, 2e-6};
    const CorvelEvalOptions rows{CORVEL_LIMIT_OFF, per_row, 2, nullptr, 0};
    const Outputs b = eval(params, voltages, {}, &rows);
    EXPECT_EQ(b.currents[2], 1e-6);
    EXPECT_EQ(b.currents[N + 2], 2e-6);
}

// The temp node is r0 * (1 + tc * (T - 300)): r0 = 1000, tc = 0.004.
TEST_F(Contract, TemperaturePerDeviceDirectAndByHandle) {
    const std::vector<double> params = {0, NaN, NaN, NaN, NaN, NaN, 0, NaN, NaN, NaN, NaN, NaN};
    const std::vector<double> voltages(2 * N, 0.0);
    const auto resistance = [](double t) { return 1000.0 * (1.0 + 0.004 * (t - 300.0)); };
    EXPECT_EQ(eval(params, voltages, {}, nullptr).currents[3], 1000.0);  // the load's 300 K
    const double kelvin[] = {250.0, 400.0};
    const CorvelEvalOptions options{CORVEL_LIMIT_OFF, nullptr, 0, kelvin, 2};
    const Outputs direct = eval(params, voltages, {}, &options);
    EXPECT_EQ(direct.currents[3], resistance(250.0));
    EXPECT_EQ(direct.currents[N + 3], resistance(400.0));

    // One model card, two temperatures.
    const uint64_t handle =
        osdi_setup_batch_at_temperatures_ffi(meta.model_id, 2, P, params.data(), kelvin, 2);
    ASSERT_NE(handle, 0u);
    Outputs out(2);
    const CorvelEvalOutputs record = out.record();
    corvel_eval_handle(handle, CORVEL_OUTPUTS_COMPACT, 2, N, S, voltages.data(), nullptr, &record,
                       nullptr);
    EXPECT_EQ(out.currents, direct.currents);
    osdi_free_handle_ffi(handle);
}

// ---- Defaults and refusals ----------------------------------------------------------

// No options, all-zero options and the classic entry point agree bit for bit.
TEST_F(Contract, DefaultOptionsAreTheClassicCall) {
    const std::vector<double> params = {0, 0.025, 0.6, NaN, NaN, 3.0};
    const std::vector<double> voltages = {2.0, 0.5, 0.25, 0.125};
    const CorvelEvalOptions zero{};
    const Outputs a = eval(params, voltages, {}, nullptr);
    const Outputs b = eval(params, voltages, {}, &zero);
    std::vector<double> currents(N), resist(1), charges(N), react(1), new_state(S);
    batched_osdi_eval_compact_ffi(meta.model_id, 1, N, P, S, voltages.data(), params.data(),
                                  nullptr, currents.data(), resist.data(), charges.data(),
                                  react.data(), new_state.data(), nullptr, nullptr);
    for (const Outputs* x : {&a, &b}) {
        EXPECT_EQ(x->currents, currents);
        EXPECT_EQ(x->resist, resist);
        EXPECT_EQ(x->charges, charges);
        EXPECT_EQ(x->react, react);
        EXPECT_EQ(x->new_state, new_state);
    }
}

// A refused call returns nonzero and leaves its message as the last-error
// text, which a call that goes ahead does not clear.
TEST_F(Contract, OptionsOutOfRangeWriteNothing) {
    const std::vector<double> params = row(0, 0.025, 0.6);
    const std::vector<double> voltages(N, 0.5);
    const double times[] = {1.0, 2.0};
    const double cold = -1.0;
    const struct {
        CorvelEvalOptions options;
        const char* message;
    } cases[] = {
        {{7, nullptr, 0, nullptr, 0}, "limiting"},                      // no such limiting mode
        {{CORVEL_LIMIT_OFF, times, 2, nullptr, 0}, "time"},             // 2 times for 1 row
        {{CORVEL_LIMIT_OFF, nullptr, 1, nullptr, 0}, "time"},           // a count without values
        {{CORVEL_LIMIT_OFF, nullptr, 0, &cold, 1}, "temperature"},      // below absolute zero
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        corvel_clear_last_error();
        corvel_test::StderrCapture err;
        const Outputs out = eval(params, voltages, {}, &c.options);
        const std::string printed = err.finish();
        EXPECT_NE(out.returned, 0);
        EXPECT_EQ(out.rhs_resist, std::vector<double>(N, -1.0));
        EXPECT_EQ(out.currents, std::vector<double>(N, 0.0));
        EXPECT_NE(corvel_test::last_error().find(c.message), std::string::npos)
            << corvel_test::last_error();
        EXPECT_EQ(printed, corvel_test::last_error() + "\n");
        EXPECT_EQ(eval(params, voltages, {}, nullptr).returned, 0);
        EXPECT_EQ(printed, corvel_test::last_error() + "\n");
    }
    // A handle's temperatures come from setup only.
    const uint64_t handle = osdi_setup_batch_ffi(meta.model_id, 1, P, params.data());
    Outputs out(1);
    const CorvelEvalOutputs record = out.record();
    const double warm = 350.0;
    const CorvelEvalOptions temperature{CORVEL_LIMIT_OFF, nullptr, 0, &warm, 1};
    corvel_clear_last_error();
    EXPECT_NE(corvel_eval_handle(handle, CORVEL_OUTPUTS_COMPACT, 1, N, S, voltages.data(), nullptr,
                                 &record, &temperature),
              0);
    EXPECT_NE(corvel_test::last_error(), "");
    EXPECT_EQ(out.rhs_resist, std::vector<double>(N, -1.0));
    // An unknown output set and a missing output record, for both.
    const std::vector<double> state(S, 0.0);
    EXPECT_NE(corvel_eval_model(meta.model_id, 99, 1, N, P, S, voltages.data(), params.data(),
                                nullptr, &record, nullptr),
              0);
    EXPECT_EQ(corvel_test::last_error(), "corvel_eval_model: unknown output set 99");
    EXPECT_NE(corvel_eval_handle(handle, CORVEL_OUTPUTS_COMPACT, 1, N, S, voltages.data(), nullptr,
                                 nullptr, nullptr),
              0);
    EXPECT_EQ(corvel_test::last_error(), "corvel_eval_handle: outputs is NULL");
    EXPECT_EQ(corvel_eval_handle(handle, CORVEL_OUTPUTS_COMPACT, 1, N, S, voltages.data(),
                                 state.data(), &record, nullptr),
              0);
    EXPECT_EQ(osdi_setup_batch_at_temperatures_ffi(meta.model_id, 1, P, params.data(), &cold, 1), 0u);
    osdi_free_handle_ffi(handle);
}

// A library asking for a limit function corvel does not have is refused at
// load, naming it: its model could otherwise call a null pointer.
TEST(LimitTable, UnknownFunctionOrArgumentCountRefusesTheLoad) {
    const struct {
        const char* library;
        const char* named;
    } cases[] = {{"bad_unknown_limit", "'bjtlim' with 1 extra"},
                 {"bad_limit_args", "'pnjlim' with 3 extra"}};
    for (const auto& c : cases) {
        const ModelMetadata meta = corvel_test::load_model(c.library);
        EXPECT_FALSE(meta.success) << c.library;
        EXPECT_NE(corvel_test::last_error().find(c.named), std::string::npos)
            << corvel_test::last_error();
    }
}

}  // namespace

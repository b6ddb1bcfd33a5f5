// The evaluation kernel: the flags word the model is given, the placement of
// residuals and Jacobian values into dense rows through the node mapping,
// the rows of merged nodes, reactive outputs by analysis, states, and the
// per-thread scratch.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "descriptor_image.h"
#include "eval/device_setup.h"
#include "eval/eval_kernel.h"
#include "eval_test_support.h"
#include "registry/registry.h"

namespace {

using namespace corvel_test;

constexpr size_t PROBE_NODES = 10;
constexpr size_t PROBE_STATES = 2;
constexpr size_t PROBE_ANOMALIES_SLOT = 8;

// ---- Flags word ----------------------------------------------------------------

struct FlagsCase {
    const char* model;
    uint32_t analysis;
    bool residual_only;
    uint32_t flags;
    // Dense Jacobian cells the model's entries fill (full evaluation only).
    double g00 = 0, g11 = 0, c00 = 0, c11 = 0;
};
void PrintTo(const FlagsCase& c, std::ostream* os) {
    *os << c.model << " analysis " << c.analysis << (c.residual_only ? " residual" : " full");
}

// The resistive residual is always requested, also without resistive
// Jacobian entries (a source whose current does not depend on voltages);
// the resistive Jacobian only in full evaluation of a model that has
// entries; the reactive residual and Jacobian whenever the analysis is not
// DC and the model has reactive entries, in residual-only evaluation too.
// flags_probe has 2 resistive entries and 1 reactive, flags_probe_resist 2
// and 0, flags_probe_react 0 and 2, probe none at all.
const FlagsCase FLAGS_CASES[] = {
    {"flags_probe", 0, false, 0x8805, 1, 2, 0, 0},
    {"flags_probe", 0, true, 0x8801},
    {"flags_probe", 1, false, 0x900F, 1, 2, 0, 10},
    {"flags_probe", 1, true, 0x900B},
    {"flags_probe", 2, false, 0x200F, 1, 2, 0, 10},
    {"flags_probe", 2, true, 0x200B},
    {"flags_probe_resist", 0, false, 0x8805, 1, 2, 0, 0},
    {"flags_probe_resist", 1, false, 0x9005, 1, 2, 0, 0},
    {"flags_probe_resist", 1, true, 0x9001},
    {"flags_probe_resist", 2, false, 0x2005, 1, 2, 0, 0},
    {"flags_probe_react", 0, false, 0x8801, 0, 0, 0, 0},
    {"flags_probe_react", 0, true, 0x8801},
    {"flags_probe_react", 1, false, 0x900B, 0, 0, 10, 11},
    {"flags_probe_react", 1, true, 0x900B},
    {"flags_probe_react", 2, false, 0x200B, 0, 0, 10, 11},
    {"probe", 0, false, 0x8801, 0, 0, 0, 0},
    {"probe", 0, true, 0x8801},
    {"probe", 1, false, 0x9001, 0, 0, 0, 0},
    {"probe", 1, true, 0x9001},
    {"probe", 2, false, 0x2001, 0, 0, 0, 0},
    {"probe", 2, true, 0x2001},
};

class FlagsWord : public ::testing::TestWithParam<FlagsCase> {};

TEST_P(FlagsWord, RequestsWhatTheModelHasAndTheAnalysisNeeds) {
    const FlagsCase& c = GetParam();
    const ModelMetadata meta = load_with(c.model, c.analysis);
    const size_t n = meta.num_nodes, states = meta.num_states;
    const std::vector<double> voltages(2 * n, 0.25);
    const BatchOutputs out = eval_direct(meta.model_id, n, 0, states, {}, voltages, c.residual_only);
    for (size_t d = 0; d < 2; ++d) {
        // Node 0 of both models reports the flags word through the resistive
        // residual, which therefore reached the currents.
        EXPECT_EQ(out.current(d, 0), static_cast<double>(c.flags));
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(out.charge(d, i), 0.0);
        if (c.residual_only) continue;
        double filled = 0.0;
        for (size_t r = 0; r < n; ++r) {
            for (size_t k = 0; k < n; ++k) {
                filled += std::abs(out.conductance(d, r, k)) + std::abs(out.capacitance(d, r, k));
            }
        }
        EXPECT_EQ(out.conductance(d, 0, 0), c.g00);
        EXPECT_EQ(out.conductance(d, 1, 1), c.g11);
        EXPECT_EQ(out.capacitance(d, 0, 0), c.c00);
        EXPECT_EQ(out.capacitance(d, 1, 1), c.c11);
        EXPECT_EQ(filled, c.g00 + c.g11 + c.c00 + c.c11) << "cells outside the entries";
    }
}

INSTANTIATE_TEST_SUITE_P(Models, FlagsWord, ::testing::ValuesIn(FLAGS_CASES));

// ---- Dense placement through the node mapping ---------------------------------

struct CollapseCase {
    const char* name;
    int32_t mask;  // bit j collapses pair j of (3,2), (2,1), (1,gnd), (3,gnd), (7,0)
    std::array<double, 4> currents;
    std::array<double, 16> conductances;
};
void PrintTo(const CollapseCase& c, std::ostream* os) { *os << c.name; }

// The collapse model's dense rows, worked out without the core: the pairs a
// mask takes join nodes into groups (by connected components, not by the
// core's label merging); a group holding ground maps to ground, any other to
// its smallest node. Node r's residual sum_c g(r,c) V(map[c]), with
// g(r,c) = 1 + 4r + c, and its charge C(r) V(map[r]) + r + 1, with
// C(r) = 100 + r, land in its representative's row (nowhere, for ground);
// entry (r,c) lands on (map[r], map[c]) and is dropped when either is ground.
// A merged node's own row states V_i - V_m = 0 (or V_i = 0 for ground) and
// has no charge.
struct DenseRows {
    std::array<double, 4> currents{}, charges{};
    std::array<double, 16> conductances{}, capacitances{};
};

constexpr uint32_t GROUND_SLOT = 4;

std::array<uint32_t, 4> collapse_reference_mapping(int32_t mask) {
    constexpr uint32_t G = GROUND_SLOT;
    constexpr std::array<std::pair<uint32_t, uint32_t>, 5> pairs{{{3, 2}, {2, 1}, {1, G}, {3, G}, {7, 0}}};
    // Components over nodes 0..3 and ground (vertex 4).
    std::array<std::array<bool, 5>, 5> linked{};
    for (size_t j = 0; j < pairs.size(); ++j) {
        const auto [a, b] = pairs[j];
        if ((mask >> j & 1) == 0 || a > G || b > G) continue;
        linked[a][b] = linked[b][a] = true;
    }
    std::array<uint32_t, 4> mapping{};
    for (uint32_t start = 0; start < 4; ++start) {
        std::array<bool, 5> seen{};
        std::vector<uint32_t> todo{start};
        seen[start] = true;
        while (!todo.empty()) {
            const uint32_t at = todo.back();
            todo.pop_back();
            for (uint32_t next = 0; next < 5; ++next) {
                if (linked[at][next] && !seen[next]) {
                    seen[next] = true;
                    todo.push_back(next);
                }
            }
        }
        mapping[start] = G;
        if (!seen[G]) mapping[start] = static_cast<uint32_t>(std::find(seen.begin(), seen.end(), true) - seen.begin());
    }
    return mapping;
}

DenseRows collapse_reference(int32_t mask, const std::array<double, 4>& v) {
    const std::array<uint32_t, 4> map = collapse_reference_mapping(mask);
    const auto slot_voltage = [&](uint32_t slot) { return slot == GROUND_SLOT ? 0.0 : v[slot]; };
    DenseRows x;
    for (uint32_t r = 0; r < 4; ++r) {
        double residual = 0.0;
        for (uint32_t c = 0; c < 4; ++c) {
            const double g = 1.0 + 4 * r + c;
            residual += g * slot_voltage(map[c]);
            if (map[r] != GROUND_SLOT && map[c] != GROUND_SLOT) x.conductances[map[r] * 4 + map[c]] += g;
        }
        if (map[r] == GROUND_SLOT) continue;
        x.currents[map[r]] += residual;
        x.charges[map[r]] += (100.0 + r) * slot_voltage(map[r]) + (r + 1.0);
        x.capacitances[map[r] * 4 + map[r]] += 100.0 + r;
    }
    for (uint32_t i = 0; i < 4; ++i) {
        if (map[i] == i) continue;
        x.conductances[i * 4 + i] = 1.0;
        if (map[i] == GROUND_SLOT) {
            x.currents[i] = v[i];
        } else {
            x.currents[i] = v[i] - v[map[i]];
            x.conductances[i * 4 + map[i]] = -1.0;
        }
    }
    return x;
}

const std::array<double, 4> COLLAPSE_VOLTAGES{1, 2, 3, 4};

// Masks summed by hand at V = (1, 2, 3, 4), to keep the reference honest.
const CollapseCase COLLAPSE_CASES[] = {
    {"NothingCollapsed", 0, {30, 70, 110, 150},
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
    {"InvalidPairIgnored", 16, {30, 70, 110, 150},
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
    // 3 into 2: row 3 adds into row 2, column 3 into column 2; entries
    // (0,2) and (0,3) meet on one cell and are summed (3 + 4).
    {"NodeMergedIntoNode", 1, {26, 62, 98 + 134, 4 - 3},
     {1, 2, 3 + 4, 0,
      5, 6, 7 + 8, 0,
      9 + 13, 10 + 14, 11 + 12 + 15 + 16, 0,
      0, 0, -1, 1}},
    {"ChainMergedIntoSmallest", 3, {19, 47 + 75 + 103, 3 - 2, 4 - 2},
     {1, 2 + 3 + 4, 0, 0,
      5 + 9 + 13, 6 + 7 + 8 + 10 + 11 + 12 + 14 + 15 + 16, 0, 0,
      0, -1, 1, 0,
      0, -1, 0, 1}},
    {"NodeMergedIntoGround", 4, {26, 2, 90, 122},
     {1, 0, 3, 4,
      0, 1, 0, 0,
      9, 0, 11, 12,
      13, 0, 15, 16}},
    {"LastNodeMergedIntoGround", 8, {14, 38, 62, 4},
     {1, 2, 3, 0,
      5, 6, 7, 0,
      9, 10, 11, 0,
      0, 0, 0, 1}},
    {"ChainMergedIntoGround", 6, {17, 2, 3, 77},
     {1, 0, 0, 4,
      0, 1, 0, 0,
      0, 0, 1, 0,
      13, 0, 0, 16}},
    {"EverythingButNodeZeroGrounded", 31, {1, 2, 3, 4},
     {1, 0, 0, 0,
      0, 1, 0, 0,
      0, 0, 1, 0,
      0, 0, 0, 1}},
};

class CollapseReference : public ::testing::TestWithParam<CollapseCase> {};

TEST_P(CollapseReference, MatchesHandSums) {
    const CollapseCase& c = GetParam();
    const DenseRows x = collapse_reference(c.mask, COLLAPSE_VOLTAGES);
    EXPECT_EQ(x.currents, c.currents);
    EXPECT_EQ(x.conductances, c.conductances);
}

INSTANTIATE_TEST_SUITE_P(Masks, CollapseReference, ::testing::ValuesIn(COLLAPSE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

class CollapsedNodes : public ::testing::TestWithParam<int32_t> {};

// Every combination of the five pairs.
TEST_P(CollapsedNodes, FillDenseRowsAsTheReferenceDoes) {
    const int32_t mask = GetParam();
    const ModelMetadata collapse = load_with("collapse", 2);
    const std::vector<double> voltages(COLLAPSE_VOLTAGES.begin(), COLLAPSE_VOLTAGES.end());
    const std::vector<double> params{static_cast<double>(mask)};
    const DenseRows x = collapse_reference(mask, COLLAPSE_VOLTAGES);

    const BatchOutputs full = eval_direct(collapse.model_id, 4, 1, 0, params, voltages);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(full.current(0, i), x.currents[i]) << "node " << i;
        EXPECT_EQ(full.charge(0, i), x.charges[i]) << "node " << i;
    }
    for (size_t k = 0; k < 16; ++k) {
        EXPECT_EQ(full.conductances[k], x.conductances[k]) << "entry (" << k / 4 << "," << k % 4 << ")";
        EXPECT_EQ(full.capacitances[k], x.capacitances[k]) << "entry (" << k / 4 << "," << k % 4 << ")";
    }

    const BatchOutputs residual = eval_direct(collapse.model_id, 4, 1, 0, params, voltages, true);
    EXPECT_EQ(residual.currents, full.currents);
    EXPECT_EQ(residual.charges, full.charges);
}

INSTANTIATE_TEST_SUITE_P(Masks, CollapsedNodes, ::testing::Range(0, 32));

// ---- Reactive outputs by analysis ------------------------------------------------

// The diode's expected rows at V = (a 0.7, c 0, ai 0.6), T = 300 K and
// default is, n, cj0, area; with rs = 10 or collapsed (rs = 0, ai merged
// into a).
struct DiodeExpected {
    std::array<double, 3> currents{}, charges{};
    std::array<double, 9> conductances{}, capacitances{};
};

DiodeExpected diode_expected(bool collapsed, bool reactive) {
    const double vt = 1.380649e-23 * 300.0 / 1.602176634e-19;
    const double va = 0.7, vc = 0.0, vai = collapsed ? va : 0.6;
    const double vd = vai - vc;
    const double e = std::exp(vd / vt);
    const double id = 1e-14 * (e - 1.0), gd = 1e-14 * e / vt;
    const double cap = 1e-12, q = cap * vd;
    DiodeExpected x;
    if (!collapsed) {
        const double grs = 0.1, ir = grs * (va - vai);
        x.currents = {ir, -id, -ir + id};
        x.conductances = {grs, 0, -grs, 0, gd, -gd, -grs, -gd, grs + gd};
        if (reactive) {
            x.charges = {0, -q, q};
            x.capacitances = {0, 0, 0, 0, cap, -cap, 0, -cap, cap};
        }
    } else {
        // ai's row and column fold into a's; ai's own row is V(ai) - V(a).
        x.currents = {id, -id, 0.6 - 0.7};
        x.conductances = {gd, -gd, 0, -gd, gd, 0, -1, 0, 1};
        if (reactive) {
            x.charges = {q, -q, 0};
            x.capacitances = {cap, -cap, 0, -cap, cap, 0, 0, 0, 0};
        }
    }
    return x;
}

struct DiodeCase {
    uint32_t analysis;
    bool collapsed;
};
void PrintTo(const DiodeCase& c, std::ostream* os) {
    *os << "analysis " << c.analysis << (c.collapsed ? " collapsed" : " with rs");
}

class DiodeByAnalysis : public ::testing::TestWithParam<DiodeCase> {};

// With analysis 0 no reactive quantity is requested or read, so charges and
// capacitances stay zero although the diode has a junction capacitance.
TEST_P(DiodeByAnalysis, ReactiveOutputsOnlyOutsideDc) {
    const DiodeCase& c = GetParam();
    const ModelMetadata diode = load_with("diode", c.analysis);
    const std::vector<double> params{NaN, NaN, c.collapsed ? NaN : 10.0, NaN, NaN};
    const std::vector<double> voltages{0.7, 0.0, 0.6};
    const DiodeExpected x = diode_expected(c.collapsed, c.analysis != 0);

    const BatchOutputs full = eval_direct(diode.model_id, 3, 5, 0, params, voltages);
    const BatchOutputs residual = eval_direct(diode.model_id, 3, 5, 0, params, voltages, true);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(full.current(0, i), x.currents[i]) << "node " << i;
        EXPECT_DOUBLE_EQ(full.charge(0, i), x.charges[i]) << "node " << i;
        EXPECT_EQ(residual.current(0, i), full.current(0, i));
        EXPECT_EQ(residual.charge(0, i), full.charge(0, i));
    }
    for (size_t k = 0; k < 9; ++k) {
        EXPECT_DOUBLE_EQ(full.conductances[k], x.conductances[k]) << "entry " << k;
        EXPECT_DOUBLE_EQ(full.capacitances[k], x.capacitances[k]) << "entry " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Analyses, DiodeByAnalysis,
                         ::testing::Values(DiodeCase{0, false}, DiodeCase{1, false},
                                           DiodeCase{2, false}, DiodeCase{0, true},
                                           DiodeCase{2, true}));

// ---- States ----------------------------------------------------------------------

// The probe flags a non-zero previous state and writes 42, 43 into the next
// one: the caller's old_state is the model's previous state (a zero one for
// a zero row), and the next state comes back in new_state, however often the
// same thread evaluates: nothing of one row's state reaches another.
TEST(EvalStates, OldStateIsThePreviousStateAndNewStateTheNext) {
    const ModelMetadata probe = load_with("probe", 2);
    constexpr size_t devices = 3;
    const std::vector<double> voltages(devices * PROBE_NODES, 1.0);
    const uint64_t handle = osdi_setup_batch_ffi(probe.model_id, devices, 0, nullptr);
    ASSERT_NE(handle, 0u);
    std::vector<double> next(devices * PROBE_STATES);
    for (size_t d = 0; d < devices; ++d) {
        next[d * PROBE_STATES] = 42.0;
        next[d * PROBE_STATES + 1] = 43.0;
    }
    for (int call = 0; call < 3; ++call) {
        for (const bool residual_only : {false, true}) {
            // eval_direct passes a zero state.
            const BatchOutputs direct = eval_direct(probe.model_id, PROBE_NODES, 0, PROBE_STATES,
                                                    {}, voltages, residual_only);
            const BatchOutputs zero =
                eval_handle(handle, PROBE_NODES, PROBE_STATES, voltages, residual_only, 0.0);
            const BatchOutputs five =
                eval_handle(handle, PROBE_NODES, PROBE_STATES, voltages, residual_only, 5.0);
            for (const BatchOutputs* out : {&direct, &zero, &five}) {
                // Bit 4 of the anomalies: a non-zero previous state.
                const uint32_t expected = out == &five ? 16u : 0u;
                for (size_t d = 0; d < devices; ++d) {
                    const auto anomalies = static_cast<uint32_t>(out->current(d, PROBE_ANOMALIES_SLOT));
                    EXPECT_EQ(anomalies & 16u, expected);
                }
                EXPECT_EQ(out->new_state, next);
            }
        }
    }
    osdi_free_handle_ffi(handle);
}

// ---- Scratch reuse across models ----------------------------------------------------

// Direct and handle results of two small models; computed on whatever
// thread calls this.
std::vector<BatchOutputs> small_model_results(uint32_t diode, uint32_t collapse, uint64_t handle) {
    std::vector<BatchOutputs> results;
    results.push_back(eval_direct(diode, 3, 5, 0, {NaN, NaN, 10.0, NaN, NaN, NaN, NaN, NaN, NaN, NaN},
                                  {0.7, 0.0, 0.6, 0.3, 0.1, 0.2}));
    results.push_back(eval_direct(collapse, 4, 1, 0, {6}, {1, 2, 3, 4}));
    results.push_back(eval_direct(collapse, 4, 1, 0, {6}, {1, 2, 3, 4}, true));
    results.push_back(eval_handle(handle, 3, 0, {0.7, 0.0, 0.6, 0.3, 0.1, 0.2}));
    return results;
}

// Scratch buffers only grow; what a larger model left in them must not show
// in a smaller model's results.
TEST(EvalScratch, LargeModelThenSmallMatchesFreshThread) {
    const ModelMetadata diode = load_with("diode", 2);
    const ModelMetadata collapse = load_with("collapse", 2);
    const ModelMetadata probe = load_with("probe", 2);
    const ModelMetadata many = load_with("many_jacobian", 2);
    const std::vector<double> params{NaN, NaN, 10.0, NaN, NaN, NaN, NaN, 0.0, NaN, 2.0};
    const uint64_t handle = osdi_setup_batch_ffi(diode.model_id, 2, 5, params.data());
    ASSERT_NE(handle, 0u);

    std::vector<BatchOutputs> fresh, reused;
    std::thread([&] { fresh = small_model_results(diode.model_id, collapse.model_id, handle); })
        .join();
    std::thread([&] {
        std::vector<double> many_voltages(6);
        for (size_t i = 0; i < 6; ++i) many_voltages[i] = 100.0 + i;
        const uint64_t big = osdi_setup_batch_ffi(probe.model_id, 1, 0, nullptr);
        eval_direct(many.model_id, 6, 0, 0, {}, many_voltages);
        eval_direct(probe.model_id, PROBE_NODES, 0, PROBE_STATES, {},
                    std::vector<double>(PROBE_NODES, 9.0));
        eval_handle(big, PROBE_NODES, PROBE_STATES, std::vector<double>(PROBE_NODES, 9.0));
        osdi_free_handle_ffi(big);
        reused = small_model_results(diode.model_id, collapse.model_id, handle);
    }).join();

    ASSERT_EQ(fresh.size(), reused.size());
    for (size_t i = 0; i < fresh.size(); ++i) EXPECT_TRUE(fresh[i].same_bits(reused[i])) << i;
    osdi_free_handle_ffi(handle);
}

// ---- Model calls and dense scatter as separate steps -------------------------------

// run_model leaves the model's results in the buffers (ground slot last);
// scatter_dense drops the ground slot and writes the merged rows. Only the
// first num_nodes voltages are used.
TEST(KernelSteps, ModelCallsThenScatter) {
    const ModelMetadata meta = load_with("collapse", 2);
    const corvel::ModelLookup found = corvel::lookup_model(meta.model_id);
    ASSERT_NE(found.model, nullptr);
    const corvel::LoadedOsdi& model = *found.model;

    const std::vector<double> row{4};  // node 1 merged into ground
    std::vector<std::byte> model_data(model.model_size), instance_data(model.instance_size);
    std::vector<int32_t> work;
    corvel::setup_device(model, row, model_data.data(), instance_data.data(), instance_data.size(),
                         work);

    const std::vector<double> voltages{1, 2, 3, 4, 100, 200};  // two extra entries
    corvel::EvalBuffers buffers;
    corvel::run_model(model, model_data.data(), instance_data.data(), instance_data.size(),
                      voltages, false, buffers);
    EXPECT_EQ(buffers.node_mapping, (std::vector<uint32_t>{0, 4, 2, 3}));
    EXPECT_EQ(buffers.prev_solve, (std::vector<double>{1, 2, 3, 4, 0}));
    // Node 1's residual (5 + 21 + 32) went to the ground slot.
    EXPECT_EQ(buffers.resist_residual, (std::vector<double>{26, 0, 90, 122, 58}));
    ASSERT_EQ(buffers.resist_jacobian.size(), 16u);
    for (size_t k = 0; k < 16; ++k) EXPECT_EQ(buffers.resist_jacobian[k], 1.0 + k);
    // Node 1's charge (101 * 0 + 2) went to the ground slot too.
    EXPECT_EQ(buffers.react_residual, (std::vector<double>{101, 0, 309, 416, 2}));
    EXPECT_EQ(buffers.react_jacobian, (std::vector<double>{100, 101, 102, 103}));

    std::vector<double> currents(4, 0.0), conductances(16, 0.0), charges(4, 0.0),
        capacitances(16, 0.0);
    corvel::scatter_dense(model, buffers, voltages, false,
                          {currents, conductances, charges, capacitances});
    EXPECT_EQ(currents, (std::vector<double>{26, 2, 90, 122}));
    EXPECT_EQ(conductances,
              (std::vector<double>{1, 0, 3, 4, 0, 1, 0, 0, 9, 0, 11, 12, 13, 0, 15, 16}));
    EXPECT_EQ(charges, (std::vector<double>{101, 0, 309, 416}));
    EXPECT_EQ(capacitances,
              (std::vector<double>{100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 102, 0, 0, 0, 0, 103}));

    // Residual only: no Jacobian is written, and none needs to be passed.
    corvel::run_model(model, model_data.data(), instance_data.data(), instance_data.size(),
                      voltages, true, buffers);
    EXPECT_TRUE(buffers.resist_jacobian.empty());
    EXPECT_TRUE(buffers.react_jacobian.empty());
    std::vector<double> currents_only(4, 0.0), charges_only(4, 0.0);
    corvel::scatter_dense(model, buffers, voltages, true, {currents_only, {}, charges_only, {}});
    EXPECT_EQ(currents_only, currents);
    EXPECT_EQ(charges_only, charges);
}

// In residual-only evaluation the Jacobian rows are neither zeroed nor
// written, not even the unit entries of merged rows: the C entry points pass
// no Jacobian memory, so the kernel is given sentinel-filled rows here to see
// any write. Devices with merged and grounded nodes, with and without charges.
TEST(KernelSteps, ResidualOnlyLeavesJacobianRowsAlone) {
    struct Device {
        const char* model;
        std::vector<double> row;
    };
    for (const Device& device : {Device{"collapse", {9}}, Device{"collapse", {3}},
                                 Device{"diode", {NaN, NaN, NaN, NaN, NaN}},
                                 Device{"diode", {NaN, NaN, 10.0, NaN, NaN}}}) {
        SCOPED_TRACE(std::string(device.model) + " " + std::to_string(device.row[0]));
        const ModelMetadata meta = load_with(device.model, 2);
        const corvel::ModelLookup found = corvel::lookup_model(meta.model_id);
        ASSERT_NE(found.model, nullptr);
        const corvel::LoadedOsdi& model = *found.model;
        const size_t n = model.num_nodes;
        const std::vector<double> voltages{0.7, 0.1, 0.6, 0.2};

        BatchOutputs out(1, n, 0);
        const corvel::BatchOutputs arrays{out.currents.data(), out.conductances.data(),
                                          out.charges.data(), out.capacitances.data()};
        const corvel::DeviceRows zeroed = corvel::zeroed_rows(arrays, 0, n, true);
        EXPECT_TRUE(zeroed.conductances.empty());
        EXPECT_TRUE(zeroed.capacitances.empty());
        for (size_t k = 0; k < n * n; ++k) {
            ASSERT_EQ(out.conductances[k], SENTINEL);
            ASSERT_EQ(out.capacitances[k], SENTINEL);
        }

        std::vector<std::byte> model_data(model.model_size), instance_data(model.instance_size);
        std::vector<int32_t> work;
        corvel::setup_device(model, device.row, model_data.data(), instance_data.data(),
                             instance_data.size(), work);
        corvel::EvalBuffers buffers;
        corvel::eval_device_from_setup(
            model, model_data.data(), instance_data.data(), instance_data.size(),
            {voltages.data(), n},
            {zeroed.currents, out.conductances, zeroed.charges, out.capacitances}, true, buffers);
        for (size_t k = 0; k < n * n; ++k) {
            EXPECT_EQ(out.conductances[k], SENTINEL) << "conductance " << k;
            EXPECT_EQ(out.capacitances[k], SENTINEL) << "capacitance " << k;
        }
        const BatchOutputs full = eval_direct(meta.model_id, n, device.row.size(), 0, device.row,
                                              {voltages.begin(), voltages.begin() + n});
        EXPECT_EQ(out.currents, full.currents);
        EXPECT_EQ(out.charges, full.charges);
    }
}

// A Jacobian entry that names a node beyond the model's nodes gets no dense
// cell at load, and its value is dropped whether or not the device collapsed
// anything; the other entries land as usual. Rows are checked inside guard
// cells that must keep SENTINEL.
TEST(KernelSteps, EntriesNamingNoNodeAreDropped) {
    const DescriptorImage image(3, 2,
                                {{0, 0, 0x4}, {9, 1, 0x4}, {1, 2, 0xC}, {2, 7, 0x8}, {2, 2, 0x4}},
                                {}, {});
    const uint32_t id = image.register_model(2);
    const corvel::ModelLookup found = corvel::lookup_model(id);
    ASSERT_NE(found.model, nullptr);
    const corvel::LoadedOsdi& model = *found.model;
    constexpr size_t NO = corvel::LoadedOsdi::NO_CELL;
    EXPECT_EQ(model.resist_jac_cells, (std::vector<size_t>{0, NO, 5, 8}));
    EXPECT_EQ(model.react_jac_cells, (std::vector<size_t>{5, NO}));

    corvel::EvalBuffers buffers;
    buffers.resist_residual = {1, 2, 3, 0};
    buffers.react_residual = {4, 5, 6, 0};
    buffers.resist_jacobian = {10, 20, 30, 40};
    buffers.react_jacobian = {50, 60};
    const std::vector<double> voltages{0.5, 0.25, 2.0};
    struct Mapping {
        std::vector<uint32_t> map;
        std::vector<double> currents, conductances, capacitances;
    };
    for (const Mapping& m : {
             Mapping{{0, 1, 2}, {1, 2, 3}, {10, 0, 0, 0, 0, 30, 0, 0, 40}, {0, 0, 0, 0, 0, 50, 0, 0, 0}},
             // Node 1 merged into node 0: (1,2) lands on (0,2).
             Mapping{{0, 0, 2}, {1, 0.25 - 0.5, 3}, {10, 0, 30, -1, 1, 0, 0, 0, 40}, {0, 0, 50, 0, 0, 0, 0, 0, 0}},
         }) {
        SCOPED_TRACE(::testing::PrintToString(m.map));
        buffers.node_mapping = m.map;
        constexpr size_t guard = 64;
        std::vector<double> currents(3 + guard, SENTINEL), charges(3 + guard, SENTINEL),
            conductances(9 + guard, SENTINEL), capacitances(9 + guard, SENTINEL);
        for (auto* v : {&currents, &charges}) std::fill_n(v->begin(), 3, 0.0);
        for (auto* v : {&conductances, &capacitances}) std::fill_n(v->begin(), 9, 0.0);
        corvel::scatter_dense(model, buffers, voltages, false,
                              {{currents.data(), 3}, {conductances.data(), 9}, {charges.data(), 3},
                               {capacitances.data(), 9}});
        EXPECT_EQ(std::vector<double>(currents.begin(), currents.begin() + 3), m.currents);
        EXPECT_EQ(std::vector<double>(conductances.begin(), conductances.begin() + 9), m.conductances);
        EXPECT_EQ(std::vector<double>(capacitances.begin(), capacitances.begin() + 9), m.capacitances);
        for (const auto* v : {&currents, &charges}) {
            EXPECT_EQ(std::count(v->begin() + 3, v->end(), SENTINEL), static_cast<long>(guard));
        }
        for (const auto* v : {&conductances, &capacitances}) {
            EXPECT_EQ(std::count(v->begin() + 9, v->end(), SENTINEL), static_cast<long>(guard));
        }
    }
}

}  // namespace

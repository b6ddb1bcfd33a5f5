// Compact evaluation: the model's own values without dense rows. Rebuilding
// dense rows from them (pairs through the node mapping, merged-node rows from
// the voltages) must give the dense path's results bit for bit, for direct and
// handle evaluation, full and residual-only, serially and on the pool.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "corvel.h"
#include "eval_test_support.h"

namespace {

using namespace corvel_test;

// Expands the results of the compact evaluation calls into dense rows and compares them with what
// the dense calls return. The Jacobian pairs read from the model say which matrix cell each
// compact value belongs to, and they also size the output buffers, so a model must be loaded and
// its pairs read before anything is evaluated. The buffers start out with recognisable fill
// values; the evaluation overwrites them, the rebuild step turns them into a BatchOutputs, and a
// bytewise comparison decides. Two further tests cover refused calls, which must leave those fill
// values alone, and the status flag for devices whose setup reported errors.
struct Pairs {
    std::vector<uint32_t> resist, react;  // two uint32 per pair
    size_t num_resist() const { return resist.size() / 2; }
    size_t num_react() const { return react.size() / 2; }
};

// The length queries count pairs, so each buffer holds twice that many uint32 values: 7 pairs need
// 14. An empty list is skipped because data() of an empty vector may be null.
Pairs pairs_of(uint32_t model_id) {
    Pairs p;
    p.resist.resize(2 * get_resist_jac_pairs_len(model_id));
    p.react.resize(2 * get_react_jac_pairs_len(model_id));
    if (!p.resist.empty()) get_resist_jac_pairs_ffi(model_id, p.resist.data());
    if (!p.react.empty()) get_react_jac_pairs_ffi(model_id, p.react.data());
    return p;
}

// Output buffers for one compact call, stored row after row. Jacobian rows are as wide as the
// model's pair lists rather than n * n, so value e of a row belongs to pair e.
struct CompactOut {
    std::vector<double> currents, resist, charges, react, new_state;
    std::vector<int32_t> mapping;
    std::vector<uint32_t> status;

    // Each buffer gets a fill value that shows whether a call wrote to it: SENTINEL for doubles,
    // -7 for mapping entries, 0xDEAD for status words. The mapping has room for one row per
    // evaluated row, which fits direct calls, where rows and devices are the same count.
    CompactOut(size_t rows, size_t n, const Pairs& p, size_t states)
        : currents(rows * n, SENTINEL),
          resist(rows * p.num_resist(), SENTINEL),
          charges(rows * n, SENTINEL),
          react(rows * p.num_react(), SENTINEL),
          new_state(rows * states, SENTINEL),
          mapping(rows * n, -7),
          status(rows, 0xDEADu) {}
};

// Adds compact Jacobian values into a dense matrix the way the dense path
// documents it.
void add_entries(const std::vector<uint32_t>& pairs, const double* values, const int32_t* mapping,
                 size_t n, double* matrix) {
    for (size_t e = 0; e < pairs.size() / 2; ++e) {
        const uint32_t a = pairs[2 * e], b = pairs[2 * e + 1];
        if (a >= n || b >= n) continue;
        // A negative mapping entry becomes a huge size_t in this cast, so the single r >= n test
        // below drops both ground and out-of-range targets.
        const auto r = static_cast<size_t>(mapping[a]), c = static_cast<size_t>(mapping[b]);
        if (r >= n || c >= n) continue;
        // Adds rather than assigns, because merged nodes send several pairs to one cell. With n =
        // 3 and mapping {0, 1, 0}, the pairs (0,0), (0,2), (2,0) and (2,2) all land in matrix[0].
        matrix[r * n + c] += values[e];
    }
}

// Dense rows rebuilt from compact rows with the given mapping rows (one per
// device, row r using mapping row r % devices).
BatchOutputs rebuild(const CompactOut& c, const std::vector<int32_t>& mapping, size_t devices,
                     const Pairs& p, size_t n, size_t states, const std::vector<double>& voltages,
                     bool residual_only) {
    // The row count comes from the voltages, so it may be a multiple of the device count. With 5
    // devices and 10 rows, row 7 uses mapping row 2.
    const size_t rows = voltages.size() / n;
    BatchOutputs out(rows, n, states);
    out.new_state = c.new_state;
    for (size_t r = 0; r < rows; ++r) {
        const int32_t* map = mapping.data() + (r % devices) * n;
        const double* v = voltages.data() + r * n;
        double* cur = out.currents.data() + r * n;
        double* chg = out.charges.data() + r * n;
        double* g = out.conductances.data() + r * n * n;
        double* k = out.capacitances.data() + r * n * n;
        std::copy_n(c.currents.data() + r * n, n, cur);
        std::copy_n(c.charges.data() + r * n, n, chg);
        // Residual-only calls deliver no Jacobian values, so the compact buffers still hold their
        // fill values and must not be added up.
        if (!residual_only) {
            std::fill_n(g, n * n, 0.0);
            std::fill_n(k, n * n, 0.0);
            add_entries(p.resist, c.resist.data() + r * p.num_resist(), map, n, g);
            add_entries(p.react, c.react.data() + r * p.num_react(), map, n, k);
        }
        // Overwrites the row of each node that was merged away with the equation tying it to its
        // target. This has to come after the copies and add_entries, whose values it replaces.
        for (size_t i = 0; i < n; ++i) {
            const auto m = static_cast<size_t>(map[i]);
            if (m == i) continue;
            chg[i] = 0.0;
            // A target outside the nodes means ground, so the residual is the node's own voltage;
            // otherwise it is the difference to the target. With v = {0.3, 0.1, 0.2} and map[2] =
            // 0, cur[2] is 0.2 - 0.3.
            cur[i] = m >= n ? v[i] : v[i] - v[m];
            if (residual_only) continue;
            // The derivative of that residual: 1 on the diagonal and -1 in the target's column,
            // with no such column for ground. The other cells of row i are still zero as long as
            // no mapping entry names i, since add_entries writes only to rows the mapping names.
            // The capacitance row stays zero for the same reason.
            g[i * n + i] = 1.0;
            if (m < n) g[i * n + m] = -1.0;
        }
    }
    return out;
}

// Bitwise equality; residual-only calls write no Jacobians to compare.
void expect_same(const BatchOutputs& rebuilt, const BatchOutputs& dense, bool residual_only) {
    // Comparing bytes is stricter than == for zeros, as 0.0 and -0.0 differ, yet lets identical
    // NaNs match. Sizes are checked first so that memcmp stays inside both buffers, and empty
    // vectors skip it because their pointers may be null.
    const auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
        return a.size() == b.size() &&
               (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
    };
    EXPECT_TRUE(same(rebuilt.currents, dense.currents));
    EXPECT_TRUE(same(rebuilt.charges, dense.charges));
    EXPECT_TRUE(same(rebuilt.new_state, dense.new_state));
    if (!residual_only) {
        EXPECT_TRUE(rebuilt.same_bits(dense));
    }
}

// One model under one analysis code. The outer size of params sets the device count, and each
// inner row must have exactly the model's parameter count, which the test asserts.
struct Case {
    const char* model;
    uint32_t analysis;
    std::vector<std::vector<double>> params;  // one row per device
};

// The analysis code is part of the name because googletest needs unique names and diode occurs
// twice, as diode_analysis1 and diode_analysis0.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return std::string(info.param.model) + "_analysis" + std::to_string(info.param.analysis);
}

class CompactMatchesDense : public ::testing::TestWithParam<Case> {};

TEST_P(CompactMatchesDense, DirectAndHandleFullAndResidualSerialAndPool) {
    const Case& c = GetParam();
    const ModelMetadata meta = load_with(c.model, c.analysis);
    const size_t n = meta.num_nodes, p = meta.num_params, s = meta.num_states;
    const size_t devices = c.params.size();
    std::vector<double> params;
    for (const auto& row : c.params) {
        // The rows are flattened into one array that is passed on with p as its stride, so a row
        // of the wrong length would shift the parameters of the devices after it.
        ASSERT_EQ(row.size(), p);
        params.insert(params.end(), row.begin(), row.end());
    }
    std::vector<double> voltages(2 * devices * n);  // two repetitions for the handle
    // Values run from -0.2 to 0.4 in steps of 0.05 and repeat every 13 entries. Three diodes with
    // 3 nodes use 9 entries per repetition, so the second starts at 0.25 instead of -0.2 and the
    // two repetitions differ.
    for (size_t i = 0; i < voltages.size(); ++i) voltages[i] = 0.05 * static_cast<double>(i % 13) - 0.2;
    const std::vector<double> direct_voltages(voltages.begin(), voltages.begin() + devices * n);
    const Pairs pairs = pairs_of(meta.model_id);
    // Set up once and reused by all four combinations of threshold and mode, so the handle has to
    // stay alive until the loops end.
    const uint64_t handle = osdi_setup_batch_ffi(meta.model_id, devices, p, params.data());
    ASSERT_NE(handle, 0u);
    std::vector<int32_t> handle_mapping(osdi_handle_node_mapping_len(handle));
    // Stops the test on a mismatch, because rebuild indexes this vector as one row of n entries
    // per device.
    ASSERT_EQ(handle_mapping.size(), devices * n);
    osdi_handle_node_mapping_ffi(handle, handle_mapping.data());
    EXPECT_EQ(osdi_handle_model_id(handle), meta.model_id);

    for (const char* threshold : {ALWAYS_SERIAL, ALWAYS_POOL}) {
        const ScopedThreshold scope(threshold);
        for (const bool residual : {false, true}) {
            SCOPED_TRACE(std::string(threshold) + (residual ? " residual" : " full"));
            // The zero state eval_direct passes, so that both read the same.
            const std::vector<double> old_state(2 * devices * s, 0.0);

            // Built anew for each combination, so values from an earlier call cannot hide an
            // output that this call failed to write.
            CompactOut direct(devices, n, pairs, s);
            if (residual) {
                batched_osdi_residual_eval_compact_ffi(
                    meta.model_id, devices, n, p, s, direct_voltages.data(), params.data(),
                    old_state.data(), direct.currents.data(), direct.charges.data(),
                    direct.new_state.data(), direct.mapping.data(), direct.status.data());
            } else {
                batched_osdi_eval_compact_ffi(
                    meta.model_id, devices, n, p, s, direct_voltages.data(), params.data(),
                    old_state.data(), direct.currents.data(), direct.resist.data(),
                    direct.charges.data(), direct.react.data(), direct.new_state.data(),
                    direct.mapping.data(), direct.status.data());
            }
            // Direct calls report the mapping with their results, while a handle is asked for it
            // separately; both must agree for the same devices.
            EXPECT_EQ(direct.mapping, handle_mapping);
            EXPECT_EQ(direct.status, std::vector<uint32_t>(devices, 0u));
            const BatchOutputs dense =
                eval_direct(meta.model_id, n, p, s, params, direct_voltages, residual);
            const BatchOutputs rebuilt = rebuild(direct, direct.mapping, devices, pairs, n, s,
                                                 direct_voltages, residual);
            expect_same(rebuilt, dense, residual);

            // Twice as many rows as devices, so each device is evaluated at two sets of voltages.
            // The handle calls take no mapping buffer, which is why rebuild gets handle_mapping
            // below.
            CompactOut handled(2 * devices, n, pairs, s);
            if (residual) {
                // Null is passed here where the full call passes the status buffer, so the status
                // is compared only in the other branch.
                batched_osdi_residual_eval_handle_compact_ffi(
                    handle, 2 * devices, n, s, voltages.data(), old_state.data(),
                    handled.currents.data(), handled.charges.data(), handled.new_state.data(),
                    nullptr);
            } else {
                batched_osdi_eval_handle_compact_ffi(
                    handle, 2 * devices, n, s, voltages.data(), old_state.data(),
                    handled.currents.data(), handled.resist.data(), handled.charges.data(),
                    handled.react.data(), handled.new_state.data(), handled.status.data());
                EXPECT_EQ(handled.status, std::vector<uint32_t>(2 * devices, 0u));
            }
            const BatchOutputs handle_dense = eval_handle(handle, n, s, voltages, residual);
            const BatchOutputs handle_rebuilt =
                rebuild(handled, handle_mapping, devices, pairs, n, s, voltages, residual);
            expect_same(handle_rebuilt, handle_dense, residual);
        }
    }
    osdi_free_handle_ffi(handle);
}

// Diodes with and without a series resistance (the anode pair collapses
// without one), networks collapsing into a node and into ground, a model
// with more Jacobian entries, both kinds of entries, and states.
INSTANTIATE_TEST_SUITE_P(
    Models, CompactMatchesDense,
    ::testing::Values(
        Case{"diode", 1, {{NaN, NaN, NaN, NaN, NaN}, {1e-12, 1.5, 10.0, 2e-12, 3.0}, {NaN, NaN, 5.0, NaN, 0.5}}},
        Case{"diode", 0, {{NaN, NaN, 10.0, NaN, NaN}, {NaN, NaN, NaN, NaN, NaN}}},
        Case{"collapse", 2, {{0}, {1}, {4}, {7}, {15}}},
        Case{"many_jacobian", 1, {{NaN}, {NaN}}},
        Case{"flags_probe", 1, {{NaN, NaN, 2.0, 3.0}, {NaN, NaN, NaN, NaN}}},
        Case{"probe", 2, {{NaN, NaN, NaN, NaN, NaN, NaN}}}),
    case_name);

// Unknown ids and a width that is not the node count write nothing.
TEST(CompactRefusals, WriteNothing) {
    const ModelMetadata meta = load_with("diode", 1);
    const Pairs pairs = pairs_of(meta.model_id);
    const std::vector<double> voltages(6, 0.1), params(10, NaN);
    // The first pair is an id beyond the model just loaded with the right width of 3; the second
    // is the loaded model with width 2.
    for (const auto& [model_id, nodes] : {std::pair{meta.model_id + 100, size_t{3}},
                                          std::pair{meta.model_id, size_t{2}}}) {
        // Sized for the model's real 3 nodes in both cases, giving 6 currents and 6 mapping
        // entries to compare with their fill values.
        CompactOut out(2, 3, pairs, 0);
        batched_osdi_eval_compact_ffi(model_id, 2, nodes, 5, 0, voltages.data(), params.data(),
                                      nullptr, out.currents.data(), out.resist.data(),
                                      out.charges.data(), out.react.data(), nullptr,
                                      out.mapping.data(), out.status.data());
        EXPECT_EQ(out.currents, std::vector<double>(6, SENTINEL));
        EXPECT_EQ(out.mapping, std::vector<int32_t>(6, -7));
    }
    EXPECT_EQ(osdi_handle_node_mapping_len(12345), 0u);
    EXPECT_EQ(osdi_handle_model_id(12345), 0u);
    // An unknown handle must leave even the status untouched, so a caller cannot read an outcome
    // from it after such a call.
    CompactOut out(2, 3, pairs, 0);
    batched_osdi_eval_handle_compact_ffi(12345, 2, 3, 0, voltages.data(), nullptr,
                                         out.currents.data(), out.resist.data(),
                                         out.charges.data(), out.react.data(), nullptr,
                                         out.status.data());
    EXPECT_EQ(out.status, std::vector<uint32_t>(2, 0xDEADu));
}

}  // namespace

// Direct evaluation sets the devices up on every call: a device whose model
// setup (the probe's rval > 1e6, shared by its model card) or instance setup
// (inst_r < 0) reported errors carries CORVEL_EVAL_SETUP_ERROR in its status,
// on this thread and on the pool alike; the others do not.
TEST(CompactStatus, MarksDevicesWhoseSetupReportedErrors) {
    const ModelMetadata meta = load_with("probe", 1);
    const Pairs pairs = pairs_of(meta.model_id);
    constexpr size_t devices = 40, nodes = 10, states = 2, params_per_row = 6;
    std::vector<double> params;
    std::vector<uint32_t> expected;
    for (size_t d = 0; d < devices; ++d) {
        // The two periods overlap, so the 40 devices include each error alone, both together and
        // neither: device 1 has only the model error, device 2 only the instance error, device 10
        // both and device 0 none. Both errors together still give the one flag.
        const bool big_r = d % 3 == 1, negative_inst = d % 4 == 2;
        params.insert(params.end(), {big_r ? 2e6 : 1.0, NaN, NaN, NaN, negative_inst ? -1.0 : 1.0, NaN});
        expected.push_back(big_r || negative_inst ? CORVEL_EVAL_SETUP_ERROR : 0u);
    }
    const std::vector<double> voltages(devices * nodes, 0.1), old_state(devices * states, 0.0);
    for (const char* threshold : {ALWAYS_SERIAL, ALWAYS_POOL}) {
        const ScopedThreshold scope(threshold);
        CompactOut out(devices, nodes, pairs, states);
        batched_osdi_eval_compact_ffi(meta.model_id, devices, nodes, params_per_row, states,
                                      voltages.data(), params.data(), old_state.data(),
                                      out.currents.data(), out.resist.data(), out.charges.data(),
                                      out.react.data(), out.new_state.data(), out.mapping.data(),
                                      out.status.data());
        std::vector<uint32_t> marked(devices);
        // Masks out the setup flag, so other bits in the status do not affect the comparison.
        for (size_t d = 0; d < devices; ++d) marked[d] = out.status[d] & CORVEL_EVAL_SETUP_ERROR;
        EXPECT_EQ(marked, expected) << "threshold " << threshold;
    }
}

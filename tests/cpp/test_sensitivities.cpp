// Derivatives with respect to parameters through the C entry points: the
// value stepped where the row gives none (the model's default), values the
// model's setup refuses (no derivative) and subnormal ones (a finite one),
// directly and through handles; and a handle's devices stepped at each
// device's own temperature.
//
// The smooth model's current is I = (w / 1e-6) k^2 V^3 + exp(vt0 V) - 1,
// with k (model, default 2, 0 < k <= 10) and w (instance, default 1e-6,
// w > 0); see tests/models/smooth.c.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "corvel.h"
#include "test_support.h"

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr size_t SMOOTH_NODES = 2, SMOOTH_PARAMS = 6;
constexpr uint32_t K = 0, VT0 = 1, W = 5;
const std::vector<double> VOLTAGES = {0.7, 0.1, 0.3, -0.2, -0.5, 0.0};  // three rows
constexpr size_t ROWS = 3;

enum class Path { Direct, Handle };

// d(current into node 0) / d(param) for each row and each of `ids`
// (row-major), from a residual sensitivity call.
std::vector<double> current_derivatives(uint32_t model_id, Path path, const std::vector<double>& params,
                                        const std::vector<uint32_t>& ids) {
    const size_t n = SMOOTH_NODES, rows = ROWS;
    std::vector<double> currents(rows * n), charges(rows * n), d_currents(rows * ids.size() * n, -1.0),
        d_charges(rows * ids.size() * n, -1.0);
    if (path == Path::Direct) {
        batched_osdi_residual_sens_eval_ffi(model_id, rows, n, SMOOTH_PARAMS, 0, VOLTAGES.data(),
                                            params.data(), nullptr, ids.data(), ids.size(),
                                            currents.data(), charges.data(), nullptr,
                                            d_currents.data(), d_charges.data());
    } else {
        const uint64_t handle = osdi_setup_batch_ffi(model_id, rows, SMOOTH_PARAMS, params.data());
        EXPECT_NE(handle, 0u) << corvel_test::last_error();
        batched_osdi_residual_sens_eval_handle_ffi(handle, rows, n, 0, VOLTAGES.data(), nullptr,
                                                   ids.data(), ids.size(), currents.data(),
                                                   charges.data(), nullptr, d_currents.data(),
                                                   d_charges.data());
        osdi_free_handle_ffi(handle);
    }
    std::vector<double> out;
    for (size_t r = 0; r < rows; ++r) {
        for (size_t k = 0; k < ids.size(); ++k) out.push_back(d_currents[(r * ids.size() + k) * n]);
    }
    return out;
}

enum class Expect { ClosedForm, NoDerivative, Finite };

struct NominalCase {
    const char* name;
    uint32_t param;  // the one given (or left NaN) in every row
    double value;
    Expect expect;
};
void PrintTo(const NominalCase& c, std::ostream* os) { *os << c.name; }

const NominalCase NOMINAL_CASES[] = {
    {"GivenCardValue", K, 3.0, Expect::ClosedForm},
    {"DefaultCardValue", K, NaN, Expect::ClosedForm},          // the model's k = 2 is stepped
    {"DefaultInstanceValue", W, NaN, Expect::ClosedForm},      // the model's w = 1e-6
    {"RefusedCardValue", K, 0.0, Expect::NoDerivative},        // the model used its default
    {"RefusedInstanceValue", W, 0.0, Expect::NoDerivative},
    {"SubnormalCardValue", K, 5e-324, Expect::Finite},         // a relative step would be 0
    {"SubnormalInstanceValue", W, 5e-324, Expect::Finite},
};

class NominalValues : public ::testing::TestWithParam<NominalCase> {};

// d I / d k = 2 (w / 1e-6) k V^3 and d I / d w = k^2 V^3 / 1e-6 at the value
// the device was set up with; vt0, differentiated alongside, keeps its
// derivative V exp(vt0 V) whatever happens to the other.
TEST_P(NominalValues, GiveTheDerivativeOfTheValueTheDeviceUsed) {
    const NominalCase& c = GetParam();
    const ModelMetadata smooth = corvel_test::load_model("smooth");
    ASSERT_TRUE(smooth.success) << corvel_test::last_error();
    std::vector<double> params(ROWS * SMOOTH_PARAMS, NaN);
    for (size_t r = 0; r < ROWS; ++r) params[r * SMOOTH_PARAMS + c.param] = c.value;
    const double k = c.param == K && !std::isnan(c.value) ? c.value : 2.0;
    const double w = c.param == W && !std::isnan(c.value) ? c.value : 1e-6;
    for (const Path path : {Path::Direct, Path::Handle}) {
        SCOPED_TRACE(path == Path::Direct ? "direct" : "handle");
        corvel_test::StderrCapture quiet;  // setup errors of refused values are reported
        const std::vector<double> got = current_derivatives(smooth.model_id, path, params, {c.param, VT0});
        for (size_t r = 0; r < ROWS; ++r) {
            const double v = VOLTAGES[2 * r] - VOLTAGES[2 * r + 1];
            const double d = got[2 * r];
            switch (c.expect) {
                case Expect::ClosedForm: {
                    const double want = c.param == K ? 2 * (w / 1e-6) * k * v * v * v
                                                     : k * k * v * v * v / 1e-6;
                    EXPECT_NEAR(d, want, 1e-6 * std::fabs(want)) << "row " << r;
                    break;
                }
                case Expect::NoDerivative: EXPECT_TRUE(std::isnan(d)) << "row " << r << ": " << d; break;
                case Expect::Finite: EXPECT_TRUE(std::isfinite(d)) << "row " << r << ": " << d; break;
            }
            EXPECT_NEAR(got[2 * r + 1], v * std::exp(0.5 * v), 1e-6 * std::fabs(v)) << "row " << r;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sensitivities, NominalValues, ::testing::ValuesIn(NOMINAL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A handle set up at a temperature per device steps each device at its own:
// its derivative is that of a device of a model loaded at that temperature.
// The diode's current depends on the temperature through its thermal
// voltage; devices at different temperatures tell a step at another
// device's temperature (or the load temperature) apart.
TEST(Sensitivities, HandleDevicesAreSteppedAtTheirOwnTemperatures) {
    constexpr size_t nodes = 3, params_per_row = 5, rows = 3;
    const double temperatures[rows] = {250.0, 350.0, 400.0};
    // is, n, rs, cj0, area; rs = 0 keeps the internal node out of the way.
    const std::vector<double> row = {2e-14, NaN, 0.0, NaN, NaN};
    const std::vector<double> voltages = {0.7, 0.0, 0.0, 0.6, 0.0, 0.0, 0.65, 0.0, 0.0};
    const uint32_t is_id = 0;

    // d(current into a) / d(is) of each row of `handle`, which is freed.
    const auto derivatives = [&](uint64_t handle) {
        std::vector<double> currents(rows * nodes), charges(rows * nodes), d_currents(rows * nodes),
            d_charges(rows * nodes);
        batched_osdi_residual_sens_eval_handle_ffi(handle, rows, nodes, 0, voltages.data(), nullptr,
                                                   &is_id, 1, currents.data(), charges.data(),
                                                   nullptr, d_currents.data(), d_charges.data());
        osdi_free_handle_ffi(handle);
        return std::vector<double>{d_currents[0], d_currents[nodes], d_currents[2 * nodes]};
    };
    std::vector<double> params;
    for (size_t r = 0; r < rows; ++r) params.insert(params.end(), row.begin(), row.end());

    const ModelMetadata at_300 = corvel_test::load_model("diode");
    ASSERT_TRUE(at_300.success) << corvel_test::last_error();
    const uint64_t mixed = osdi_setup_batch_at_temperatures_ffi(at_300.model_id, rows, params_per_row,
                                                                params.data(), temperatures, rows);
    ASSERT_NE(mixed, 0u) << corvel_test::last_error();
    const std::vector<double> got = derivatives(mixed);
    const std::vector<double> at_load_temperature =
        derivatives(osdi_setup_batch_ffi(at_300.model_id, rows, params_per_row, params.data()));

    for (size_t d = 0; d < rows; ++d) {
        const ModelMetadata own = load_osdi_library_at_temperature(
            corvel_test::model_path("diode").c_str(), 4, temperatures[d]);
        ASSERT_TRUE(own.success) << corvel_test::last_error();
        const uint64_t handle = osdi_setup_batch_ffi(own.model_id, rows, params_per_row, params.data());
        ASSERT_NE(handle, 0u);
        const double want = derivatives(handle)[d];
        EXPECT_NEAR(got[d], want, 1e-12 * std::fabs(want)) << "device " << d << " at " << temperatures[d];
        // The temperature makes a difference the comparison can see.
        EXPECT_GT(std::fabs(at_load_temperature[d] - want), 1e-3 * std::fabs(want)) << "device " << d;
    }
}

}  // namespace

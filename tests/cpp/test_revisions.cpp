// OSDI 0.3 and the 0.4 descriptor revisions: the version and descriptor size
// a library exports decide how it is bound, several models of one library
// are found by name, and every revision of one source evaluates to the same
// bits.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "corvel.h"
#include "eval_test_support.h"
#include "test_support.h"

namespace {

using corvel_test::BatchOutputs;
using corvel_test::last_error;
using corvel_test::model_path;
using corvel_test::NaN;

// Passed in place of a version number, it binds the library by the version it exports instead of
// checking that against a stated one.
constexpr uint32_t FROM_LIBRARY = CORVEL_OSDI_VERSION_FROM_LIBRARY;

ModelMetadata load_named(const std::string& library, uint32_t version, const char* name = nullptr,
                         uint32_t analysis = 1) {
    // A null name picks the library's first model, which is the varactor in the revisions
    // libraries. The analysis value matters to the evaluation tests: with 0 the reactive Jacobian
    // is not read.
    return load_osdi_library_model(model_path(library).c_str(), version, name, 300.0, analysis,
                                   nullptr, nullptr, 0);
}

// ---- which libraries load, and as what --------------------------------------

struct Accepted {
    const char* library;
    uint32_t version;
    uint32_t bound_as;
};

std::ostream& operator<<(std::ostream& os, const Accepted& c) {
    // PrintToStringParamName turns this text into the test name, so it must be unique among the
    // cases and hold only letters, digits and underscores. The version is part of it because the
    // same library appears with several versions, as in "revisions_03_v3".
    return os << c.library << "_v" << c.version;
}

class AcceptedRevision : public testing::TestWithParam<Accepted> {};

TEST_P(AcceptedRevision, LoadsAsItsVersion) {
    const Accepted& c = GetParam();
    const ModelMetadata m = load_named(c.library, c.version);
    ASSERT_TRUE(m.success) << last_error();
    // The expected value is kept apart from the requested one because FROM_LIBRARY must come back
    // as the version that was actually bound, 3 or 4.
    EXPECT_EQ(m.osdi_version, c.bound_as);
    // The other libraries hold the same varactor as their first model, with three nodes and five
    // parameters. The resistor is a different model, so those counts do not apply to it.
    if (std::string(c.library) != "resistor") {
        EXPECT_EQ(m.num_nodes, 3u);
        EXPECT_EQ(m.num_params, 5u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Revisions, AcceptedRevision,
    testing::Values(Accepted{"revisions_03", 3, 3}, Accepted{"revisions_03", FROM_LIBRARY, 3},
                    Accepted{"revisions_04_256", 4, 4},
                    Accepted{"revisions_04_256", FROM_LIBRARY, 4},
                    Accepted{"revisions_04_312", FROM_LIBRARY, 4},
                    Accepted{"revisions_04_352", 4, 4}, Accepted{"revisions_04_nosize", 4, 4},
                    // A library that exports no version is read as 0.4 ...
                    Accepted{"resistor", FROM_LIBRARY, 4}),
    testing::PrintToStringParamName());

struct Refused {
    const char* name;
    const char* library;
    uint32_t version;
    const char* model;
    std::string message;
};

// Prints the name alone, since this text also becomes the test name and the message would not be
// valid there.
std::ostream& operator<<(std::ostream& os, const Refused& c) { return os << c.name; }

class RefusedRevision : public testing::TestWithParam<Refused> {};

TEST_P(RefusedRevision, RecordsTheReason) {
    const Refused& c = GetParam();
    // Has to start before the load, because the refusal is printed during that call. It is
    // finished before the checks, which then compare the printed line and the stored last-error
    // text with the same message.
    corvel_test::StderrCapture err;
    const ModelMetadata m = load_named(c.library, c.version, c.model);
    const std::string printed = err.finish();
    // A refused load hands back no partial metadata, so a caller cannot pick up a model id or
    // sizes from it.
    EXPECT_TRUE(corvel_test::is_zero_metadata(m));
    EXPECT_EQ(last_error(), c.message);
    EXPECT_EQ(printed, c.message + "\n");
}

// The pairs of similar cases separate the reasons for a refusal. The 0.5 library reports a
// mismatch when version 4 is stated, but that it cannot be loaded when the version is read from
// it. "Varactor" fails although 'varactor' exists, so names are matched by case. Without an
// exported descriptor size the position of a second descriptor is unknown, so the message names
// the first model and merely counts the one it cannot reach.
INSTANTIATE_TEST_SUITE_P(
    Revisions, RefusedRevision,
    testing::Values(
        Refused{"Stated04For03", "revisions_03", 4, nullptr,
                "OSDI: library is version 0.3, but version 4 was requested"},
        Refused{"Stated03For04", "revisions_04_352", 3, nullptr,
                "OSDI: library is version 0.4, but version 3 was requested"},
        Refused{"Stated04For05", "bad_version_05", 4, nullptr,
                "OSDI: library is version 0.5, but version 4 was requested"},
        Refused{"Read05", "bad_version_05", FROM_LIBRARY, nullptr,
                "OSDI: library is version 0.5, which cannot be loaded (versions 0.3 and 0.4 can)"},
        Refused{"DescriptorTooSmall", "bad_descriptor_small", FROM_LIBRARY, nullptr,
                "OSDI: descriptor size 248 is smaller than the 256 bytes an OSDI 0.4 "
                "descriptor has at least"},
        Refused{"UnknownModelName", "revisions_04_352", 4, "nope",
                "OSDI: library has no model named 'nope'; it has 'varactor', 'conductance'"},
        Refused{"UnknownModelName03", "revisions_03", 3, "Varactor",
                "OSDI: library has no model named 'Varactor'; it has 'varactor', 'conductance'"},
        Refused{"SecondModelWithoutStride", "revisions_04_nosize", 4, "conductance",
                "OSDI: library has no model named 'conductance'; it has 'varactor' (and 1 more "
                "it cannot reach: it exports no OSDI_DESCRIPTOR_SIZE)"},
        // Version 0 means "from the library" only in load_osdi_library_model.
        Refused{"ZeroIsNotAVersion", "revisions_04_352", 7, nullptr, "OSDI: unknown version 7"}),
    testing::PrintToStringParamName());

TEST(Revisions, OlderLoadFunctionsStillRefuseVersionZero) {
    corvel_test::StderrCapture quiet;
    // Calls load_osdi_library directly rather than through load_named, since the two functions
    // treat version 0 differently.
    const ModelMetadata m = load_osdi_library(model_path("revisions_04_352").c_str(), 0);
    EXPECT_FALSE(m.success);
    EXPECT_EQ(last_error(), "OSDI: unknown version 0");
}

// ---- two models in one library ------------------------------------------------

class SecondModel : public testing::TestWithParam<const char*> {};

TEST_P(SecondModel, LoadsByNameAndEvaluates) {
    const ModelMetadata m = load_named(GetParam(), FROM_LIBRARY, "conductance");
    ASSERT_TRUE(m.success) << last_error();
    ASSERT_EQ(m.num_nodes, 2u);
    ASSERT_EQ(m.num_params, 1u);
    // Two rows of one parameter and two node voltages. NaN leaves the parameter of row 0 at its
    // default, and 1.5 - 0.5 = 1 V then gives 1e-3 A; row 1 sets 2e-3 and also has 1 V across it,
    // giving 2e-3 A. The off-diagonal Jacobian entry is the negated conductance.
    const BatchOutputs out =
        corvel_test::eval_direct(m.model_id, 2, 1, 0, {NaN, 2e-3}, {1.5, 0.5, 1.0, 0.0});
    EXPECT_DOUBLE_EQ(out.current(0, 0), 1e-3);
    EXPECT_DOUBLE_EQ(out.current(0, 1), -1e-3);
    EXPECT_DOUBLE_EQ(out.current(1, 0), 2e-3);
    EXPECT_DOUBLE_EQ(out.conductance(1, 0, 1), -2e-3);
    EXPECT_EQ(out.charge(0, 0), 0.0);

    // Asks the same library for its other model after the first has been loaded and evaluated, so
    // a load by name must not simply return whatever was bound before.
    const ModelMetadata first = load_named(GetParam(), FROM_LIBRARY, "varactor");
    ASSERT_TRUE(first.success) << last_error();
    EXPECT_EQ(first.num_nodes, 3u);
}

// revisions_04_nosize is not in this list: it exports no descriptor size, so its second model is
// refused, as a case above checks.
INSTANTIATE_TEST_SUITE_P(Revisions, SecondModel,
                         testing::Values("revisions_03", "revisions_04_256", "revisions_04_312",
                                         "revisions_04_352"));

// ---- one source, every revision, the same bits ---------------------------------

// Voltage rows (a, b, c) and parameter rows (r, k, c, q2, m) that reach every
// Jacobian entry with values of both signs.
const std::vector<double> VOLTAGES = {0.5, 0.1, -0.2,  -1.25, 0.75, 2.0,  0.0, 0.0, 0.0,
                                      3.0, -4.0, 1.0,  1e-3, 2e-3, -5e-3};
// Five rows of five, where NaN keeps the default. Row 0 is all defaults, and rows 2 and 3 mix
// given and default values. An explicit 0.0 is a given value, not a default, as for k in row 3.
const std::vector<double> PARAMS = {NaN,   NaN,  NaN, NaN,  NaN,  250.0, 2e-2, 3e-12, -1e-13, 2.0,
                                    NaN,   NaN,  NaN, NaN,  0.5,  1e6,   0.0,  NaN,   5e-13,  NaN,
                                    100.0, 1e-4, 0.0, 0.0,  3.0};
// The row widths of the two tables: 15 voltages / 3 and 25 parameters / 5 both give five rows, the
// count that evaluate passes to the batch setup.
constexpr size_t N = 3, P = 5;

// One model evaluated in three ways: directly, directly with residuals only, and through a
// prepared handle. They are compared separately, so a failure shows which way differs.
struct AllOutputs {
    BatchOutputs full, residual, handle;
};

AllOutputs evaluate(const std::string& library, uint32_t analysis) {
    const ModelMetadata m = load_named(library, FROM_LIBRARY, "varactor", analysis);
    EXPECT_TRUE(m.success) << last_error();
    const uint64_t handle = osdi_setup_batch_ffi(m.model_id, 5, P, PARAMS.data());
    EXPECT_NE(handle, 0u);
    // The braces evaluate their elements from left to right, so the handle is used last and must
    // stay alive until this statement is done; it is freed right after.
    AllOutputs out{corvel_test::eval_direct(m.model_id, N, P, 0, PARAMS, VOLTAGES),
                   corvel_test::eval_direct(m.model_id, N, P, 0, PARAMS, VOLTAGES, true),
                   corvel_test::eval_handle(handle, N, 0, VOLTAGES)};
    osdi_free_handle_ffi(handle);
    return out;
}

class SameBits : public testing::TestWithParam<uint32_t> {};

TEST_P(SameBits, EveryRevisionGivesTheArrayWritersResult) {
    // The reference is computed once for each analysis value and compared bit for bit, not within
    // a tolerance. A change in the order of floating-point operations in one of the libraries
    // could therefore fail this test even if the results stay very close.
    const AllOutputs reference = evaluate("revisions_04_352", GetParam());
    for (const char* library : {"revisions_03", "revisions_04_256", "revisions_04_312"}) {
        // Adds the library name to failures inside the loop, which would otherwise look alike for
        // the three libraries.
        SCOPED_TRACE(library);
        const AllOutputs other = evaluate(library, GetParam());
        EXPECT_TRUE(other.full.same_bits(reference.full));
        EXPECT_TRUE(other.residual.same_bits(reference.residual));
        EXPECT_TRUE(other.handle.same_bits(reference.handle));
    }
}

INSTANTIATE_TEST_SUITE_P(Revisions, SameBits, testing::Values(0u, 1u, 2u));

// The shared reference itself is right: row 0 with the defaults.
TEST(Revisions, PointerLoadsPlaceEveryEntry) {
    const AllOutputs out = evaluate("revisions_03", 1);
    const BatchOutputs& f = out.full;
    // Row 0 has a = 0.5, b = 0.1 and c = -0.2, so v = a - b = 0.4. The default parameters give i =
    // 4e-4 + 1e-3 * 0.064 = 4.64e-4, and g is its derivative, 1e-3 + 3e-3 * 0.16 = 1.48e-3.
    const double v = 0.4, i = v / 1000.0 + 1e-3 * v * v * v, g = 1e-3 + 3e-3 * v * v;
    // The charge between a and b is 1e-13 * v * v, so its derivative is 2e-13 * 0.4 = 8e-14. The
    // one between b and c is linear, with a constant capacitance.
    const double cab = 2e-13 * v, cbc = 1e-12;
    EXPECT_DOUBLE_EQ(f.current(0, 0), i);
    EXPECT_DOUBLE_EQ(f.current(0, 1), -i);
    EXPECT_EQ(f.current(0, 2), 0.0);
    const double g_expected[3][3] = {{g, -g, 0}, {-g, g, 0}, {0, 0, 0}};
    // Node b belongs to both capacitances, so its diagonal entry is their sum. The a-c entries
    // stay zero because no element joins those two nodes.
    const double c_expected[3][3] = {{cab, -cab, 0}, {-cab, cab + cbc, -cbc}, {0, -cbc, cbc}};
    for (size_t r = 0; r < 3; ++r) {
        for (size_t c = 0; c < 3; ++c) {
            EXPECT_DOUBLE_EQ(f.conductance(0, r, c), g_expected[r][c]) << r << "," << c;
            EXPECT_DOUBLE_EQ(f.capacitance(0, r, c), c_expected[r][c]) << r << "," << c;
        }
    }
    EXPECT_DOUBLE_EQ(f.charge(0, 0), 1e-13 * v * v);
    // The voltage from b to c is 0.1 + 0.2 = 0.3, and node c takes the negative side of that
    // charge.
    EXPECT_DOUBLE_EQ(f.charge(0, 2), -cbc * 0.3);
}

// A thread keeps the pointers it stores into each device's instance data
// from one call to the next only as long as they still lead to that call's
// buffers: on one fresh thread, calls that switch model, reactive reading
// and residual-only evaluation each give the array writers' bits.
TEST(Revisions, PointerTargetsFollowEveryCallOnOneThread) {
    struct Step {
        const char* model;
        uint32_t analysis;  // 0: the reactive Jacobian is not read
        size_t n, p;
        bool residual_only;
    };
    // The order matters, since each step changes something from the one before it: the model, then
    // the analysis value, then residual-only on and off again, then the model twice more. Steps 2
    // and 4 are identical, so a residual-only call in between must leave no trace in the later
    // result.
    const Step steps[] = {{"conductance", 1, 2, 1, false}, {"varactor", 0, N, P, false},
                          {"varactor", 1, N, P, false},    {"varactor", 1, N, P, true},
                          {"varactor", 1, N, P, false},    {"conductance", 1, 2, 1, false},
                          {"varactor", 2, N, P, false}};
    const auto run = [](const char* library, const Step& step) {
        const ModelMetadata m = load_named(library, FROM_LIBRARY, step.model, step.analysis);
        EXPECT_TRUE(m.success) << last_error();
        const size_t rows = 5;
        // Takes as many leading values as the step's model needs for five rows. For the
        // conductance with p = 1 these are the first five entries, all NaN, so each row runs on
        // the default; its voltages are the first ten entries read as pairs.
        const std::vector<double> params(PARAMS.begin(), PARAMS.begin() + rows * step.p);
        const std::vector<double> voltages(VOLTAGES.begin(), VOLTAGES.begin() + rows * step.n);
        const uint64_t handle = osdi_setup_batch_ffi(m.model_id, rows, step.p, params.data());
        EXPECT_NE(handle, 0u);
        std::vector<BatchOutputs> out{
            corvel_test::eval_direct(m.model_id, step.n, step.p, 0, params, voltages, step.residual_only),
            corvel_test::eval_handle(handle, step.n, 0, voltages, step.residual_only)};
        osdi_free_handle_ffi(handle);
        return out;
    };
    std::vector<std::vector<BatchOutputs>> reference, pointers;
    // The reference runs finish on the test's own thread before the new thread starts, so that
    // thread begins with no pointers from earlier calls and sees only the steps of revisions_03.
    for (const Step& step : steps) reference.push_back(run("revisions_04_352", step));
    // Five rows stay below the pool threshold: every call runs on this thread.
    std::thread([&] {
        // The lambda writes to locals by reference. This works because join waits for the thread,
        // so the results are complete before they are read below.
        for (const Step& step : steps) pointers.push_back(run("revisions_03", step));
    }).join();
    ASSERT_EQ(pointers.size(), reference.size());
    for (size_t s = 0; s < reference.size(); ++s) {
        for (size_t k = 0; k < reference[s].size(); ++k) {
            // Call 0 is the direct evaluation and call 1 the one through the handle, in the order
            // in which run builds its vector.
            EXPECT_TRUE(pointers[s][k].same_bits(reference[s][k])) << "step " << s << ", call " << k;
        }
    }
}

}  // namespace

namespace {

// ---- record texts ----------------------------------------------------------------

template <class Length, class Fill>
std::string text(Length length, Fill fill) {
    // The text is read in two calls: one gives the length, the other writes that many bytes into
    // the buffer. The string supplies its own terminator, so no extra byte is added.
    std::string out(length(), '\0');
    // With length zero the fill function is not called. An empty result in the tests below
    // therefore says only that the length function returned 0.
    if (!out.empty()) fill(reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

TEST(RecordTexts, AliasesUnitsAndDescriptionsOfParametersAndOpvars) {
    const ModelMetadata m = load_named("revisions_03", 3);
    ASSERT_TRUE(m.success) << last_error();
    const uint32_t id = m.model_id;
    const auto alias = [id](size_t p, size_t k) {
        return text([&] { return get_param_alias_len(id, p, k); },
                    [&](uint8_t* out) { get_param_alias_ffi(id, p, k, out); });
    };
    const auto units = [id](size_t p) {
        return text([&] { return get_param_units_len(id, p); },
                    [&](uint8_t* out) { get_param_units_ffi(id, p, out); });
    };
    const auto description = [id](size_t p) {
        return text([&] { return get_param_description_len(id, p); },
                    [&](uint8_t* out) { get_param_description_ffi(id, p, out); });
    };
    EXPECT_EQ(get_param_num_aliases(id, 0), 2u);
    // Parameter 0 has two aliases, with indices 0 and 1. Index 2 is one past the last and reads as
    // empty rather than as an error.
    EXPECT_EQ(alias(0, 0), "res");
    EXPECT_EQ(alias(0, 1), "resistance");
    EXPECT_EQ(alias(0, 2), "");
    EXPECT_EQ(get_param_num_aliases(id, 1), 0u);
    EXPECT_EQ(units(0), "Ohm");
    EXPECT_EQ(units(4), "");  // null in the record
    EXPECT_EQ(description(2), "capacitance from b to c");
    EXPECT_EQ(description(3), "");
    // Past the parameters: the opvar records are not parameters.
    EXPECT_EQ(get_param_num_aliases(id, 5), 0u);
    EXPECT_EQ(units(5), "");

    // Stops the test on a mismatch, because the loop below reads three variables by index.
    ASSERT_EQ(osdi_model_num_opvars(id), 3u);
    const char* names[] = {"i", "g", "q"};
    const char* unit_names[] = {"A", "S", "C"};
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(text([&] { return get_opvar_name_len(id, k); },
                       [&](uint8_t* out) { get_opvar_name_ffi(id, k, out); }),
                  names[k]);
        EXPECT_EQ(text([&] { return get_opvar_units_len(id, k); },
                       [&](uint8_t* out) { get_opvar_units_ffi(id, k, out); }),
                  unit_names[k]);
    }
    EXPECT_EQ(text([&] { return get_opvar_description_len(id, 2); },
                   [&](uint8_t* out) { get_opvar_description_ffi(id, 2, out); }),
              "charge from b to c");
    // Index 3 is just past the last variable and gives length 0. Id 0 names no model, and the
    // count functions answer 0 for it, so callers can loop over a count without checking the id
    // first.
    EXPECT_EQ(get_opvar_name_len(id, 3), 0u);
    EXPECT_EQ(osdi_model_num_opvars(0), 0u);
    EXPECT_EQ(get_param_num_aliases(0, 0), 0u);
}

}  // namespace

namespace {

TEST(RecordTexts, TheReportListsThem) {
    const ModelMetadata m = load_named("revisions_03", 3);
    ASSERT_TRUE(m.success) << last_error();
    corvel_test::StdoutCapture out;
    dump_model_info(m.model_id);
    const std::string report = out.finish();
    // Parts that a record lacks are left out of its line instead of being printed empty: q2 has no
    // description, m has no unit, and k has no aliases.
    const std::string tail =
        "\n  model 'varactor' (OSDI 0.3), nodes: a, b, c (first 3 are terminals)\n"
        "\n  parameters (first 20 of 5):\n"
        "    [  0] r (aliases res, resistance) [Ohm] linear resistance\n"
        "    [  1] k [A/V^3] cubic conductance\n"
        "    [  2] c (aliases cap) [F] capacitance from b to c\n"
        "    [  3] q2 [C/V^2]\n"
        "    [  4] m multiplier\n"
        "\n  opvars (3):\n"
        "    [  0] i [A] current from a to b\n"
        "    [  1] g [S] small-signal conductance\n"
        "    [  2] q (aliases qbc) [C] charge from b to c\n";
    // The subtraction below is unsigned, so a report shorter than the tail would wrap around and
    // make substr throw. Only the end of the report is compared, which leaves the sections before
    // it free to change here.
    ASSERT_GE(report.size(), tail.size());
    EXPECT_EQ(report.substr(report.size() - tail.size()), tail);
}

}  // namespace

namespace {

// ---- operating-point variables ---------------------------------------------------

struct OpvarRun {
    BatchOutputs out;
    std::vector<double> values;
    std::vector<uint32_t> status;
};

OpvarRun opvar_direct(uint32_t model_id, const std::vector<double>& params,
                      const std::vector<double>& voltages, const std::vector<uint32_t>& ids) {
    const size_t rows = voltages.size() / N;
    // The buffers start with -1.0 and 77, which the evaluations here do not produce, so a test can
    // tell a result from an entry that was not written.
    OpvarRun run{BatchOutputs(rows, N, 0), std::vector<double>(rows * ids.size(), -1.0),
                 std::vector<uint32_t>(rows, 77)};
    batched_osdi_opvar_eval_ffi(model_id, rows, N, P, 0, voltages.data(), params.data(), nullptr,
                                ids.data(), ids.size(), run.out.currents.data(),
                                run.out.conductances.data(), run.out.charges.data(),
                                run.out.capacitances.data(), nullptr, run.values.data(),
                                run.status.data());
    return run;
}

class Opvars : public testing::TestWithParam<const char*> {};

TEST_P(Opvars, ValuesAndStatusAfterEachDevice) {
    const ModelMetadata m = load_named(GetParam(), FROM_LIBRARY);
    ASSERT_TRUE(m.success) << last_error();
    // Row 1 drives v = 20 V: eval reports limiting there.
    const std::vector<double> voltages = {0.5, 0.1, -0.2, 20.0, 0.0, 0.0};
    const std::vector<double> params = {NaN, NaN, NaN, NaN, NaN, 500.0, 0.0, 2e-12, 0.0, 2.0};
    // Deliberately not in ascending order: each row's values must follow the order of this list,
    // here q, i, g, and not the order of the model's records.
    const std::vector<uint32_t> ids = {2, 0, 1};
    const OpvarRun direct = opvar_direct(m.model_id, params, voltages, ids);
    const double i0 = 0.4 / 1000.0 + 1e-3 * 0.064;
    // Row 0 uses the defaults with v = 0.4 and 0.3 V from b to c. In row 1, r = 500 and k = 0
    // leave a linear current, which the multiplier 2 scales: 2 * 20 / 500 = 0.08, with g = 2 /
    // 500. Its nodes b and c are both at 0 V, so q is 0.
    const std::vector<double> expected = {1e-12 * 0.3, i0,  1e-3 + 3e-3 * 0.16,
                                          0.0,         0.08, 2.0 / 500.0};
    for (size_t k = 0; k < expected.size(); ++k) EXPECT_DOUBLE_EQ(direct.values[k], expected[k]) << k;
    // One status per row, not one for the whole call: row 0 stays 0 while the limiting in row 1
    // sets 1.
    EXPECT_EQ(direct.status, (std::vector<uint32_t>{0, 1}));
    // The Jacobians are those of a plain evaluation.
    EXPECT_TRUE(direct.out.same_bits(corvel_test::eval_direct(m.model_id, N, P, 0, params, voltages)));

    const uint64_t handle = osdi_setup_batch_ffi(m.model_id, 2, P, params.data());
    ASSERT_NE(handle, 0u);
    OpvarRun by_handle{BatchOutputs(2, N, 0), std::vector<double>(6, -1.0), {}};
    // The handle already holds the parameters, so none are passed here. The last argument is null
    // because the status is optional: the values and Jacobians must still be written.
    batched_osdi_opvar_eval_handle_ffi(handle, 2, N, 0, voltages.data(), nullptr, ids.data(),
                                       ids.size(), by_handle.out.currents.data(),
                                       by_handle.out.conductances.data(),
                                       by_handle.out.charges.data(),
                                       by_handle.out.capacitances.data(), nullptr,
                                       by_handle.values.data(), nullptr);
    osdi_free_handle_ffi(handle);
    // Exact equality on purpose: both paths must compute the same doubles, not just close ones.
    EXPECT_EQ(by_handle.values, direct.values);
    EXPECT_TRUE(by_handle.out.same_bits(direct.out));
}

INSTANTIATE_TEST_SUITE_P(Revisions, Opvars, testing::Values("revisions_03", "revisions_04_352"));

TEST(Opvars, AnIdOutOfRangeEvaluatesNothing) {
    const ModelMetadata m = load_named("revisions_04_352", 4);
    ASSERT_TRUE(m.success) << last_error();
    corvel_test::StderrCapture err;
    // Id 0 is valid and id 3 is one past the last. A single bad id refuses the whole call, so the
    // value for id 0 keeps its -1.0 as well, the row's status stays 77, and the currents and
    // Jacobians are not written.
    const OpvarRun run = opvar_direct(m.model_id, {NaN}, {0.5, 0.1, -0.2}, {0, 3});
    EXPECT_EQ(err.finish(),
              "batched_osdi_opvar_eval: opvar id 3 out of range: the model has 3\n");
    EXPECT_TRUE(run.out.untouched());
    EXPECT_EQ(run.values, (std::vector<double>{-1.0, -1.0}));
    EXPECT_EQ(run.status, (std::vector<uint32_t>{77}));
}

}  // namespace

// Model loading: the argument checks and their order, opening and binding a
// library, the failure messages, and the metadata of a successful load.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <dlfcn.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "eval_test_support.h"
#include "osdi/binding.h"
#include "test_support.h"

namespace {

using corvel_test::is_zero_metadata;
using corvel_test::last_error;
using corvel_test::model_path;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// Text recorded before each refused load, so that a test can tell "replaced"
// from "left alone".
constexpr const char* PREVIOUS_ERROR = "previous failure";

void record_previous_error() {
    corvel_test::StderrCapture quiet;
    corvel_record_load_error(PREVIOUS_ERROR);
}

// Arguments of load_osdi_library_with_simparams. Every name is its own
// std::string, so equal names never share an address.
struct LoadArgs {
    std::optional<std::string> path = model_path("resistor");
    uint32_t version = 4;
    double temperature = 300.0;
    uint32_t analysis = 1;
    std::vector<std::optional<std::string>> names = {};
    std::vector<double> values = {};
    bool null_names = false;
    bool null_values = false;
    std::optional<size_t> count = std::nullopt;  // default: names.size()
};

ModelMetadata load_with(const LoadArgs& a) {
    std::vector<const char*> names;
    for (const auto& n : a.names) names.push_back(n ? n->c_str() : nullptr);
    const char* const* names_arg = a.null_names ? nullptr : names.data();
    const double* values_arg = a.null_values ? nullptr : a.values.data();
    return load_osdi_library_with_simparams(a.path ? a.path->c_str() : nullptr, a.version,
                                            a.temperature, a.analysis, names_arg, values_arg,
                                            a.count.value_or(a.names.size()));
}

struct RefusedLoad {
    std::string name;
    std::function<ModelMetadata()> load;
    std::string message;
};

std::ostream& operator<<(std::ostream& os, const RefusedLoad& c) { return os << c.name; }

RefusedLoad refused(std::string name, LoadArgs args, std::string message) {
    return {std::move(name), [args] { return load_with(args); }, std::move(message)};
}

const std::string SIM_ARRAYS = "OSDI: missing simulator parameter arrays";
const std::string SIM_INVALID = "OSDI: invalid simulator parameter";
const std::string SIM_NAME = "OSDI: empty or duplicate simulator parameter name";
const std::string ANALYSIS = "OSDI: unknown analysis mode";
const std::string TEMPERATURE = "OSDI: temperature must be finite and positive (kelvin)";
const std::string V05 = "OSDI: version V05 not yet implemented";
const std::string NULL_PATH = "OSDI: path is null";
const std::string PATH_UTF8 = "OSDI: path is not valid UTF-8";
const std::string MISSING = "/nonexistent-corvel-dir/libnothing.so";

// Every refusal whose whole message is fixed, with the cases that pin the
// order of the checks: simulator parameters, analysis, temperature, version,
// null path, UTF-8 path, then the library itself.
std::vector<RefusedLoad> refusals() {
    return {
        // Simulator parameter arrays, then each entry in order.
        refused("CountWithNullNames", {.values = {1.0, 2.0}, .null_names = true, .count = 2}, SIM_ARRAYS),
        refused("CountWithNullValues", {.names = {"a", "b"}, .null_values = true}, SIM_ARRAYS),
        refused("NullArraysBeforeAnalysis",
                {.analysis = 3, .null_names = true, .null_values = true, .count = 1}, SIM_ARRAYS),
        refused("NullName", {.names = {"a", std::nullopt}, .values = {1.0, 2.0}}, SIM_INVALID),
        refused("NaNValue", {.names = {"gmin"}, .values = {NaN}}, SIM_INVALID),
        refused("PlusInfValue", {.names = {"gmin"}, .values = {Inf}}, SIM_INVALID),
        refused("MinusInfValue", {.names = {"gmin"}, .values = {-Inf}}, SIM_INVALID),
        refused("EmptyName", {.names = {""}, .values = {1.0}}, SIM_NAME),
        refused("DuplicateName", {.names = {"cmin", "cmin"}, .values = {1e-12, 1e-9}}, SIM_NAME),
        refused("DuplicateNotAdjacent", {.names = {"a", "b", "a"}, .values = {1, 2, 3}}, SIM_NAME),
        refused("ValueCheckedBeforeName", {.names = {""}, .values = {Inf}}, SIM_INVALID),
        refused("EarlierEntryDecides", {.names = {"", "b"}, .values = {1.0, NaN}}, SIM_NAME),
        refused("SimParamsBeforeAnalysis", {.analysis = 3, .names = {"a"}, .values = {NaN}},
                SIM_INVALID),

        // Analysis code, before the temperature and the version.
        refused("Analysis3", {.analysis = 3}, ANALYSIS),
        refused("AnalysisMax", {.analysis = UINT32_MAX}, ANALYSIS),
        refused("AnalysisBeforeTemperature", {.temperature = NaN, .analysis = 3}, ANALYSIS),
        refused("AnalysisBeforeVersion", {.version = 7, .analysis = 3}, ANALYSIS),

        // Temperature, before the version.
        refused("TemperatureZero", {.temperature = 0.0}, TEMPERATURE),
        refused("TemperatureNegativeZero", {.temperature = -0.0}, TEMPERATURE),
        refused("TemperatureNegative", {.temperature = -1.0}, TEMPERATURE),
        refused("TemperatureTinyNegative", {.temperature = -1e-300}, TEMPERATURE),
        refused("TemperatureNaN", {.temperature = NaN}, TEMPERATURE),
        refused("TemperaturePlusInf", {.temperature = Inf}, TEMPERATURE),
        refused("TemperatureMinusInf", {.temperature = -Inf}, TEMPERATURE),
        refused("TemperatureBeforeVersion", {.version = 5, .temperature = 0.0}, TEMPERATURE),

        // Version, before anything about the path.
        refused("Version5", {.version = 5}, V05),
        refused("Version5MissingFile", {.path = MISSING, .version = 5}, V05),
        refused("Version0", {.version = 0}, "OSDI: unknown version 0"),
        refused("Version3OnA04Library", {.version = 3},
                "OSDI: library is version 0.4, but version 3 was requested"),
        refused("Version2", {.version = 2}, "OSDI: unknown version 2"),
        refused("Version6", {.version = 6}, "OSDI: unknown version 6"),
        refused("VersionMax", {.version = UINT32_MAX}, "OSDI: unknown version 4294967295"),
        refused("VersionBeforeNullPath", {.path = std::nullopt, .version = 5}, V05),
        refused("VersionBeforeUtf8", {.path = "/tmp/\xff.so", .version = 7}, "OSDI: unknown version 7"),

        // The path: null, then UTF-8, before the library is opened.
        refused("NullPath", {.path = std::nullopt}, NULL_PATH),
        refused("PathStrayByte", {.path = "/tmp/\xff.so"}, PATH_UTF8),
        refused("PathOverlong", {.path = "/tmp/\xc0\xaf.so"}, PATH_UTF8),
        refused("PathSurrogate", {.path = "/tmp/\xed\xa0\x80.so"}, PATH_UTF8),
        refused("PathTruncatedAtEnd", {.path = "/tmp/x\xe2\x82"}, PATH_UTF8),

        // Descriptor slots the core cannot do without.
        refused("NullAccess", {.path = model_path("bad_null_access")}, "OSDI: access fn is null"),
        refused("NullResidualResist", {.path = model_path("bad_null_residual_resist")},
                "OSDI: load_residual_resist fn is null"),
        refused("NullJacobianResist", {.path = model_path("bad_null_jacobian_resist")},
                "OSDI: write_jacobian_array_resist fn is null"),

        // Descriptor counts and sizes beyond their bounds, refused before any
        // table is sized from them.
        refused("NodeCount2To31", {.path = model_path("bad_huge_nodes")},
                "OSDI: the descriptor's node count (2147483648) is beyond the sane bound of 65536"),
        refused("InstanceSizeMax", {.path = model_path("bad_huge_instance")},
                "OSDI: the descriptor's instance size (4294967295) is beyond the sane bound of "
                "1073741824"),

        // The shorter forms run the same checks with their defaults.
        {"ShortFormVersion", [] { return load_osdi_library(model_path("resistor").c_str(), 5); }, V05},
        {"ShortFormNullPath", [] { return load_osdi_library(nullptr, 4); }, NULL_PATH},
        {"AtTemperatureZero",
         [] { return load_osdi_library_at_temperature(model_path("resistor").c_str(), 4, 0.0); },
         TEMPERATURE},
        {"WithAnalysis3",
         [] { return load_osdi_library_with_analysis(model_path("resistor").c_str(), 4, 300.0, 3); },
         ANALYSIS},
    };
}

class RefusedLoadTest : public testing::TestWithParam<RefusedLoad> {};

TEST_P(RefusedLoadTest, ReturnsZeroRecordsAndPrintsTheMessage) {
    record_previous_error();
    corvel_test::StderrCapture err;
    const ModelMetadata m = GetParam().load();
    const std::string printed = err.finish();

    EXPECT_TRUE(is_zero_metadata(m));
    EXPECT_EQ(last_error(), GetParam().message);
    EXPECT_EQ(printed, GetParam().message + "\n");
}

INSTANTIATE_TEST_SUITE_P(Load, RefusedLoadTest, testing::ValuesIn(refusals()),
                         [](const auto& info) { return info.param.name; });

// Refusals whose message ends in the dynamic loader's own description: the
// fixed part must be exact, the loader's part present and about the cause.
struct LoaderRefusal {
    std::string name;
    std::function<std::string(const std::string& dir)> make_path;
    std::string prefix_before_path;  // the path itself follows, unless empty
    std::string prefix_after_path;
    std::string loader_text_mentions;
};

std::ostream& operator<<(std::ostream& os, const LoaderRefusal& c) { return os << c.name; }

const std::string OPEN_ERROR = "OSDI load error for '";

// A copy of the library at `from` in `dir` with only the first `fraction` of
// its bytes, or only the first `keep` bytes.
std::string copy_first(const std::string& from, const std::string& dir, size_t keep) {
    std::ifstream in(from, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    bytes.resize(std::min(keep, bytes.size()));
    const std::string path = dir + "/libcopy.so";
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

std::string copy_cut(const std::string& from, const std::string& dir, double fraction) {
    std::ifstream in(from, std::ios::binary | std::ios::ate);
    const auto size = static_cast<double>(in.tellg());
    return copy_first(from, dir, static_cast<size_t>(size * fraction));
}

std::vector<LoaderRefusal> loader_refusals() {
    const auto fixed = [](std::string path) { return [path](const std::string&) { return path; }; };
    return {
        {"MissingFile", fixed(MISSING), OPEN_ERROR, "': ", "No such file"},
        {"MissingFileNonAsciiPath", fixed("/nonexistent-corvel-dir/r\xc3\xa9sistor.so"), OPEN_ERROR,
         "': ", "No such file"},
        {"TextFile",
         [](const std::string& dir) {
             const std::string path = dir + "/libtext.so";
             std::FILE* f = std::fopen(path.c_str(), "w");
             std::fputs("this is not a shared library\n", f);
             std::fclose(f);
             return path;
         },
         OPEN_ERROR, "': ", "not an ELF shared library"},
        {"Directory", [](const std::string& dir) { return dir; }, OPEN_ERROR, "': ", "it is a directory"},
        // Looked at before the loader maps it: a truncated copy would be
        // mapped past its end, and touching that ends the process.
        {"EmptyFile", [](const std::string& dir) { return copy_cut(model_path("resistor"), dir, 0); },
         OPEN_ERROR, "': ", "the file is empty"},
        // Cut in the middle of the last loadable segment, wherever the build
        // put it in the file.
        {"TruncatedCopy",
         [](const std::string& dir) {
             const corvel_test::FileRange last = corvel_test::last_loadable_segment(model_path("resistor"));
             return copy_first(model_path("resistor"), dir, (last.begin + last.end) / 2);
         },
         OPEN_ERROR, "': ", "the file is truncated: a loadable segment ends past the end of the file"},
        {"TruncatedInsideHeaders",
         [](const std::string& dir) { return copy_cut(model_path("resistor"), dir, 0.005); },
         OPEN_ERROR, "': ", "the file is truncated"},
        {"OtherMachine",
         [](const std::string& dir) {
             const std::string path = copy_cut(model_path("resistor"), dir, 1.0);
             std::FILE* f = std::fopen(path.c_str(), "r+b");
             std::fseek(f, 18, SEEK_SET);  // e_machine
             std::fputc(0xFE, f);
             std::fputc(0x00, f);
             std::fclose(f);
             return path;
         },
         OPEN_ERROR, "': ", "not an ELF library for this machine"},
        // Opened with immediate binding, so an unresolvable symbol refuses the
        // library at once instead of ending the process at its first call.
        {"UnresolvedSymbol", fixed(model_path("bad_unresolved")), OPEN_ERROR, "': ",
         "corvel_test_missing_function"},
        {"NoDescriptorSymbol", fixed(model_path("bad_no_descriptors")), "", "OSDI missing descriptor symbol: ",
         "OSDI_DESCRIPTORS"},
        {"NoEvalNoFallback", fixed(model_path("bad_no_eval")), "", "OSDI missing 'eval_0': ", "eval_0"},
    };
}

class LoaderRefusalTest : public testing::TestWithParam<LoaderRefusal> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/corvel-loading-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::remove((dir_ + "/libtext.so").c_str());
        std::remove((dir_ + "/libcopy.so").c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
};

TEST_P(LoaderRefusalTest, RecordsTheLoaderText) {
    const LoaderRefusal& c = GetParam();
    const std::string path = c.make_path(dir_);
    const std::string prefix =
        c.prefix_before_path.empty() ? c.prefix_after_path : c.prefix_before_path + path + c.prefix_after_path;

    record_previous_error();
    corvel_test::StderrCapture err;
    const ModelMetadata m = load_osdi_library(path.c_str(), 4);
    const std::string printed = err.finish();

    EXPECT_TRUE(is_zero_metadata(m));
    const std::string text = last_error();
    ASSERT_EQ(text.substr(0, prefix.size()), prefix) << text;
    const std::string loader_text = text.substr(prefix.size());
    EXPECT_FALSE(loader_text.empty()) << text;
    EXPECT_NE(loader_text.find(c.loader_text_mentions), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << "one line only";
    EXPECT_EQ(printed, text + "\n");
}

INSTANTIATE_TEST_SUITE_P(Load, LoaderRefusalTest, testing::ValuesIn(loader_refusals()),
                         [](const auto& info) { return info.param.name; });

// ---- Successful loads ------------------------------------------------------

struct ExpectedModel {
    const char* library;
    size_t pins, nodes, params, states;
};

std::ostream& operator<<(std::ostream& os, const ExpectedModel& c) { return os << c.library; }

class LoadedModelTest : public testing::TestWithParam<ExpectedModel> {};

TEST_P(LoadedModelTest, ReportsTheDescriptorCounts) {
    const ExpectedModel& e = GetParam();
    record_previous_error();
    corvel_test::StderrCapture err;
    const ModelMetadata m = corvel_test::load_model(e.library);
    const std::string printed = err.finish();

    ASSERT_TRUE(m.success) << last_error();
    EXPECT_NE(m.model_id, 0u);
    EXPECT_EQ(m.num_pins, e.pins);
    EXPECT_EQ(m.num_nodes, e.nodes);
    EXPECT_EQ(m.num_params, e.params);
    EXPECT_EQ(m.num_states, e.states);
    EXPECT_EQ(m.osdi_version, 4u);
    EXPECT_EQ(printed, "") << "a successful load prints nothing";
    EXPECT_EQ(last_error(), PREVIOUS_ERROR) << "a successful load leaves the last error";
    EXPECT_EQ(osdi_model_num_nodes(m.model_id), e.nodes) << "registered under the returned id";
}

INSTANTIATE_TEST_SUITE_P(
    Load, LoadedModelTest,
    testing::Values(ExpectedModel{"resistor", 2, 2, 2, 0}, ExpectedModel{"diode", 2, 3, 5, 0},
                    ExpectedModel{"collapse", 2, 4, 1, 0}, ExpectedModel{"many_jacobian", 2, 6, 1, 0},
                    ExpectedModel{"many_params", 2, 2, 25, 0}, ExpectedModel{"twenty_params", 2, 2, 20, 0},
                    ExpectedModel{"probe", 10, 10, 6, 2}, ExpectedModel{"empty_model", 0, 0, 0, 0},
                    // Binding variants that must still load.
                    ExpectedModel{"resistor_eval0", 2, 2, 2, 0},      // eval through eval_0
                    ExpectedModel{"resistor_fallbacks", 2, 2, 2, 0},  // all three fallbacks
                    ExpectedModel{"resistor_no_react", 2, 2, 2, 0},   // no reactive functions
                    ExpectedModel{"resistor_no_log", 2, 2, 2, 0},     // no osdi_log variable
                    ExpectedModel{"two_descriptors", 2, 2, 2, 0},     // the first descriptor only
                    ExpectedModel{"bad_param_utf8", 2, 2, 2, 0},      // names are not checked
                    ExpectedModel{"bad_param_noname", 2, 2, 2, 0}),
    [](const auto& info) { return std::string(info.param.library); });

// Arguments at the edge of what the checks accept.
struct AcceptedLoad {
    std::string name;
    LoadArgs args;
};

std::ostream& operator<<(std::ostream& os, const AcceptedLoad& c) { return os << c.name; }

class AcceptedLoadTest : public testing::TestWithParam<AcceptedLoad> {};

TEST_P(AcceptedLoadTest, Loads) {
    record_previous_error();
    const ModelMetadata m = load_with(GetParam().args);
    EXPECT_TRUE(m.success) << last_error();
    EXPECT_NE(m.model_id, 0u);
    EXPECT_EQ(last_error(), PREVIOUS_ERROR);
}

INSTANTIATE_TEST_SUITE_P(
    Load, AcceptedLoadTest,
    testing::Values(
        AcceptedLoad{"TinyTemperature", {.temperature = 1e-300}},
        AcceptedLoad{"SubnormalTemperature", {.temperature = std::numeric_limits<double>::denorm_min()}},
        AcceptedLoad{"HugeTemperature", {.temperature = std::numeric_limits<double>::max()}},
        AcceptedLoad{"AnalysisDC", {.analysis = 0}},
        AcceptedLoad{"AnalysisTransient", {.analysis = 2}},
        AcceptedLoad{"NoSimParamsNullArrays", {.null_names = true, .null_values = true}},
        // With a count of 0 the arrays are not read, whatever they hold.
        AcceptedLoad{"CountZeroIgnoresArrays", {.names = {std::nullopt}, .values = {NaN}, .count = 0}},
        AcceptedLoad{"DistinctSimParams", {.names = {"gmin", "tnom"}, .values = {1e-12, 27.0}}},
        AcceptedLoad{"NamesSharingAPrefix", {.names = {"gmin", "gmin2", "g"}, .values = {1, 2, 3}}},
        AcceptedLoad{"NamesDifferingInCase", {.names = {"a", "A"}, .values = {1, 2}}},
        AcceptedLoad{"NegativeAndZeroValues", {.names = {"a", "b"}, .values = {-1e300, -0.0}}}),
    [](const auto& info) { return info.param.name; });

// ---- Binding side effects ----------------------------------------------------

// The library's osdi_log variable, through a handle of our own on the library.
class LogHook {
public:
    explicit LogHook(const std::string& path) : library_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~LogHook() {
        if (library_ != nullptr) dlclose(library_);
    }
    LogHook(const LogHook&) = delete;
    LogHook& operator=(const LogHook&) = delete;
    corvel::OsdiLogFn& variable() const {
        return *static_cast<corvel::OsdiLogFn*>(dlsym(library_, "osdi_log"));
    }
    bool ok() const { return library_ != nullptr && dlsym(library_, "osdi_log") != nullptr; }

private:
    void* library_;
};

TEST(Binding, SilencesTheModelLogAfterASuccessfulLoad) {
    LogHook hook(model_path("resistor"));
    ASSERT_TRUE(hook.ok());
    hook.variable() = nullptr;  // an earlier load in this process may have set it
    ASSERT_TRUE(corvel_test::load_model("resistor").success);
    EXPECT_EQ(hook.variable(), &corvel::noop_osdi_log);
}

TEST(Binding, FailedLoadLeavesTheModelLogAlone) {
    // Both fail late in binding, with an osdi_log variable in the library.
    for (const char* name : {"bad_no_eval", "bad_null_access"}) {
        SCOPED_TRACE(name);
        LogHook hook(model_path(name));
        ASSERT_TRUE(hook.ok());
        ASSERT_FALSE(corvel_test::load_model(name).success);
        EXPECT_EQ(hook.variable(), nullptr);
    }
}

TEST(Binding, FailedLoadClosesTheLibrary) {
    for (const char* name : {"bad_no_descriptors", "bad_null_residual_resist", "bad_null_jacobian_resist",
                             "bad_null_access", "bad_no_eval"}) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(corvel_test::load_model(name).success);
        void* still_open = dlopen(model_path(name).c_str(), RTLD_NOW | RTLD_NOLOAD);
        EXPECT_EQ(still_open, nullptr);
        if (still_open != nullptr) dlclose(still_open);
    }
}

// Libraries that bind through the fallback symbols, or without reactive
// functions, evaluate exactly as the resistor does, directly and through a
// handle: a fallback looked up but not stored would stop the first
// evaluation.
TEST(Binding, VariantsEvaluateLikeTheResistor) {
    const std::vector<double> params{500, 4, 100, NaN, NaN, 2.5};
    const std::vector<double> voltages{1.0, 0.0, 0.25, -2.0, 3.0, 3.5};
    const auto evaluate = [&](const char* name) {
        const ModelMetadata m = corvel_test::load_with(name, 2);
        std::vector<corvel_test::BatchOutputs> results;
        for (const bool residual_only : {false, true}) {
            results.push_back(corvel_test::eval_direct(m.model_id, 2, 2, 0, params, voltages,
                                                       residual_only));
        }
        const uint64_t handle = osdi_setup_batch_ffi(m.model_id, 3, 2, params.data());
        EXPECT_NE(handle, 0u) << name;
        results.push_back(corvel_test::eval_handle(handle, 2, 0, voltages));
        osdi_free_handle_ffi(handle);
        return results;
    };
    const auto reference = evaluate("resistor");
    EXPECT_EQ(reference[0].current(0, 0), 4.0 / 500);  // m / r at V = (1, 0)
    EXPECT_EQ(reference[0].current(2, 0), 2.5 / 1000 * -0.5);
    for (const char* name : {"resistor_eval0", "resistor_fallbacks", "resistor_no_react"}) {
        SCOPED_TRACE(name);
        const auto results = evaluate(name);
        ASSERT_EQ(results.size(), reference.size());
        for (size_t i = 0; i < results.size(); ++i) EXPECT_TRUE(results[i].same_bits(reference[i])) << i;
    }
}

TEST(Binding, TwoDescriptorsBindTheFirst) {
    const ModelMetadata m = corvel_test::load_model("two_descriptors");
    ASSERT_TRUE(m.success) << last_error();
    // The second descriptor has three nodes and one parameter named "idc".
    EXPECT_EQ(osdi_model_num_nodes(m.model_id), 2u);
    ASSERT_EQ(get_param_name_len(m.model_id, 0), 1u);
    uint8_t name = 0;
    get_param_name_ffi(m.model_id, 0, &name);
    EXPECT_EQ(name, 'r');
}

}  // namespace

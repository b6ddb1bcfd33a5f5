// The model report: the exact text dump_model_info prints for the test
// models, and the line formats of format_model_report on records built here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "introspect/model_report.h"
#include "test_support.h"

namespace {

using corvel_test::last_error;
using corvel_test::load_model;
using corvel_test::split_lines;

// All ones in 32 bits, the same value that a ground pair of the collapse model shows as
// 4294967295. The listings call it internal because it is not below the terminal count.
constexpr uint32_t GND = 0xFFFFFFFFu;

// The report of model `id`, checking that nothing else was printed and that
// the last-error text was left alone.
std::string report_of(uint32_t id) {
    {
        // Takes whatever recording the text prints. The inner scope ends this capture before the
        // next one starts, so the check for empty stderr sees just what dump_model_info writes.
        corvel_test::StderrCapture quiet;
        corvel_record_load_error("before the report");
    }
    corvel_test::StderrCapture err;
    corvel_test::StdoutCapture out;
    dump_model_info(id);
    const std::string text = out.finish();
    // The checks here are EXPECT, not ASSERT: a failed ASSERT returns without a value, which does
    // not compile in a function that returns a string.
    EXPECT_EQ(err.finish(), "");
    EXPECT_EQ(last_error(), "before the report");
    return text;
}

std::string replace_id(std::string text, uint32_t id) {
    const std::string marker = "{id}";
    // Replaces the first marker only. The text must hold one, because find would otherwise give
    // npos and replace would throw std::out_of_range.
    text.replace(text.find(marker), marker.size(), std::to_string(id));
    return text;
}

// The lines after `header` up to the next empty line (or the end).
std::vector<std::string> section(const std::string& report, const std::string& header) {
    const std::vector<std::string> lines = split_lines(report);
    // The header must equal a whole line, so a lookup is itself a check: headers that carry counts
    // or a node map, such as "  collapsible_pairs (5):", are found only if the report printed
    // those exact values.
    auto it = std::find(lines.begin(), lines.end(), header);
    EXPECT_NE(it, lines.end()) << "no line \"" << header << "\" in\n" << report;
    // The failure is already recorded above. Returning here keeps the loop below from stepping
    // past the end. A header directly followed by an empty line gives the same empty result, but
    // without a failure.
    if (it == lines.end()) return {};
    std::vector<std::string> body;
    for (++it; it != lines.end() && !it->empty(); ++it) body.push_back(*it);
    return body;
}

// ---- Whole reports of test models ----------------------------------------------

struct WholeReport {
    const char* library;
    const char* text;  // {id} stands for the model id
};

// GoogleTest uses this to show the parameter in its messages. Without it the struct would be shown
// as raw bytes.
std::ostream& operator<<(std::ostream& os, const WholeReport& c) { return os << c.library; }

class WholeReportTest : public testing::TestWithParam<WholeReport> {};

TEST_P(WholeReportTest, PrintsExactly) {
    const ModelMetadata m = load_model(GetParam().library);
    ASSERT_TRUE(m.success) << last_error();
    // Model ids are handed out at load time, so the expected text carries a marker that is filled
    // in with the id this load returned.
    EXPECT_EQ(report_of(m.model_id), replace_id(GetParam().text, m.model_id));
}

// The diode shows how collapsing works: its pair (0, 2) gives the map [0, 1, 0], so entry (2,1)
// lands on slot (0,1) and all seven resistive entries count as terminal ones, though only (0, 0)
// and (1, 1) are marked in the plain listing. The empty model pins that section headings are
// printed even when nothing follows them. The lambda names each test after its library, so library
// names may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Report, WholeReportTest,
    testing::Values(
        WholeReport{"resistor",
                    "\n"
                    "=== Model {id} ===\n"
                    "  num_nodes=2 num_terminals=2\n"
                    "  instance_size=72 model_size=16\n"
                    "  node_map_off=56\n"
                    "  num_resist_jac=4 num_react_jac=0\n"
                    "\n"
                    "  param_flags (first 20 of 2):\n"
                    "    [  0] flags=0x00000000  kind=MODEL  ty=REAL\n"
                    "    [  1] flags=0x40000000  kind=INST  ty=REAL\n"
                    "\n"
                    "  node_map after collapsing: [0, 1]\n"
                    "  num_slots=2\n"
                    "\n"
                    "  resist_jac_pairs (first 16 of 4):\n"
                    "    [ 0] (0, 0) \u2190 terminal-terminal\n"
                    "    [ 1] (0, 1) \u2190 terminal-terminal\n"
                    "    [ 2] (1, 0) \u2190 terminal-terminal\n"
                    "    [ 3] (1, 1) \u2190 terminal-terminal\n"
                    "\n"
                    "  Terminal-terminal pairs after collapsing: 4 resistive, 0 reactive\n"
                    "    jac[0] (0,0) \u2192 slot (0,0)\n"
                    "    jac[1] (0,1) \u2192 slot (0,1)\n"
                    "    jac[2] (1,0) \u2192 slot (1,0)\n"
                    "    jac[3] (1,1) \u2192 slot (1,1)\n"
                    "\n"
                    "  collapsible_pairs (0):\n"},
        // The internal node ai collapses onto a: every entry lands on
        // terminal slots, reactive ones included.
        WholeReport{"diode",
                    "\n"
                    "=== Model {id} ===\n"
                    "  num_nodes=3 num_terminals=2\n"
                    "  instance_size=144 model_size=40\n"
                    "  node_map_off=120\n"
                    "  num_resist_jac=7 num_react_jac=4\n"
                    "\n"
                    "  param_flags (first 20 of 5):\n"
                    "    [  0] flags=0x00000000  kind=MODEL  ty=REAL\n"
                    "    [  1] flags=0x00000000  kind=MODEL  ty=REAL\n"
                    "    [  2] flags=0x00000000  kind=MODEL  ty=REAL\n"
                    "    [  3] flags=0x00000000  kind=MODEL  ty=REAL\n"
                    "    [  4] flags=0x40000000  kind=INST  ty=REAL\n"
                    "\n"
                    "  node_map after collapsing: [0, 1, 0]\n"
                    "  num_slots=2\n"
                    "\n"
                    "  resist_jac_pairs (first 16 of 7):\n"
                    "    [ 0] (0, 0) \u2190 terminal-terminal\n"
                    "    [ 1] (0, 2)\n"
                    "    [ 2] (2, 0)\n"
                    "    [ 3] (2, 2)\n"
                    "    [ 4] (2, 1)\n"
                    "    [ 5] (1, 2)\n"
                    "    [ 6] (1, 1) \u2190 terminal-terminal\n"
                    "\n"
                    "  Terminal-terminal pairs after collapsing: 7 resistive, 4 reactive\n"
                    "    jac[0] (0,0) \u2192 slot (0,0)\n"
                    "    jac[1] (0,2) \u2192 slot (0,0)\n"
                    "    jac[2] (2,0) \u2192 slot (0,0)\n"
                    "    jac[3] (2,2) \u2192 slot (0,0)\n"
                    "    jac[4] (2,1) \u2192 slot (0,1)\n"
                    "    jac[5] (1,2) \u2192 slot (1,0)\n"
                    "    jac[6] (1,1) \u2192 slot (1,1)\n"
                    "    react_jac[0] (2,2) \u2192 slot (0,0)\n"
                    "    react_jac[1] (2,1) \u2192 slot (0,1)\n"
                    "    react_jac[2] (1,2) \u2192 slot (1,0)\n"
                    "    react_jac[3] (1,1) \u2192 slot (1,1)\n"
                    "\n"
                    "  collapsible_pairs (1):\n"
                    "    [0] (0 terminal, 2 internal)\n"},
        WholeReport{"empty_model",
                    "\n"
                    "=== Model {id} ===\n"
                    "  num_nodes=0 num_terminals=0\n"
                    "  instance_size=0 model_size=0\n"
                    "  node_map_off=0\n"
                    "  num_resist_jac=0 num_react_jac=0\n"
                    "\n"
                    "  param_flags (first 20 of 0):\n"
                    "\n"
                    "  node_map after collapsing: []\n"
                    "  num_slots=0\n"
                    "\n"
                    "  resist_jac_pairs (first 16 of 0):\n"
                    "\n"
                    "  Terminal-terminal pairs after collapsing: 0 resistive, 0 reactive\n"
                    "\n"
                    "  collapsible_pairs (0):\n"}),
    [](const auto& info) { return std::string(info.param.library); });

// ---- Sections of larger test models ----------------------------------------------

std::string flags_line(size_t k, const char* hex, const char* kind, const char* type) {
    // Room for seven characters and the terminator. The callers pass indices below 20, which
    // "%3zu" pads to three characters, as in "[  7]" and "[ 19]".
    char index[8];
    std::snprintf(index, sizeof index, "%3zu", k);
    return std::string("    [") + index + "] flags=0x" + hex + "  kind=" + kind + "  ty=" + type;
}

// The first 20 of the params models' parameters: model reals, model
// integers, instance reals, instance integers, in id order.
std::vector<std::string> first_twenty_flags(size_t model_real, size_t model_int, size_t inst_real) {
    std::vector<std::string> lines;
    for (size_t k = 0; k < 20; ++k) {
        // The bounds add up, and each branch relies on the earlier ones having failed. With (12,
        // 2, 4), indices 0 to 11 are model reals, 12 and 13 model integers, 14 to 17 instance
        // reals, and 18 and 19 instance integers.
        if (k < model_real) lines.push_back(flags_line(k, "00000000", "MODEL", "REAL"));
        else if (k < model_real + model_int) lines.push_back(flags_line(k, "00000001", "MODEL", "INT"));
        else if (k < model_real + model_int + inst_real) lines.push_back(flags_line(k, "40000000", "INST", "REAL"));
        else lines.push_back(flags_line(k, "40000001", "INST", "INT"));
    }
    return lines;
}

// With 15 model reals and 3 model integers, indices 18 and 19 are the first two of the five
// instance reals, so the last branch of the helper is not reached. The summary still counts the
// parameters past the cut: 15 + 3 model and 7 instance make 25.
TEST(ReportParams, TwentyFiveListTwentyAndASummary) {
    const ModelMetadata m = load_model("many_params");
    ASSERT_TRUE(m.success) << last_error();
    std::vector<std::string> expected = first_twenty_flags(15, 3, 5);
    // The opvar records after the 25 parameters are not parameters.
    expected.push_back("    ... (25 total: 18 MODEL, 7 INST, 0 OPVAR)");
    EXPECT_EQ(section(report_of(m.model_id), "  param_flags (first 20 of 25):"), expected);
}

TEST(ReportParams, ExactlyTwentyHaveNoSummary) {
    const ModelMetadata m = load_model("twenty_params");
    ASSERT_TRUE(m.success) << last_error();
    // The whole section is compared, so a summary line would be a twenty-first element and fail
    // the test. This pins the boundary: the summary needs more than twenty parameters, not twenty.
    EXPECT_EQ(section(report_of(m.model_id), "  param_flags (first 20 of 20):"), first_twenty_flags(12, 2, 4));
}

// Rows 0, 1 and 2 give five off-diagonal pairs each, and (3, 0) is the sixteenth and last one
// listed. In the terminal section the number in jac[5] is the position in the full pair list, not
// a count of the terminal entries printed so far.
TEST(ReportJacobian, ThirtyPairsListTheFirstSixteen) {
    const ModelMetadata m = load_model("many_jacobian");
    ASSERT_TRUE(m.success) << last_error();
    const std::string report = report_of(m.model_id);
    EXPECT_EQ(section(report, "  resist_jac_pairs (first 16 of 30):"),
              (std::vector<std::string>{
                  "    [ 0] (0, 1) \u2190 terminal-terminal", "    [ 1] (0, 2)", "    [ 2] (0, 3)",
                  "    [ 3] (0, 4)", "    [ 4] (0, 5)", "    [ 5] (1, 0) \u2190 terminal-terminal",
                  "    [ 6] (1, 2)", "    [ 7] (1, 3)", "    [ 8] (1, 4)", "    [ 9] (1, 5)",
                  "    [10] (2, 0)", "    [11] (2, 1)", "    [12] (2, 3)", "    [13] (2, 4)",
                  "    [14] (2, 5)", "    [15] (3, 0)"}));
    EXPECT_EQ(section(report, "  Terminal-terminal pairs after collapsing: 2 resistive, 0 reactive"),
              (std::vector<std::string>{"    jac[0] (0,1) \u2192 slot (0,1)", "    jac[5] (1,0) \u2192 slot (1,0)"}));
}

TEST(ReportCollapse, ChainedPairsAndGroundAndMissingNodes) {
    const ModelMetadata m = load_model("collapse");
    ASSERT_TRUE(m.success) << last_error();
    const std::string report = report_of(m.model_id);
    // (3,2) then (2,1) chain nodes 1..3 together; the ground pairs and the
    // pair naming node 7 change nothing.
    EXPECT_EQ(section(report, "  node_map after collapsing: [0, 1, 1, 1]"),
              (std::vector<std::string>{"  num_slots=2"}));
    // Pairs are listed as declared, including those that had no effect. The label depends only on
    // whether the index is below the two terminals, so both 4294967295 and the nonexistent node 7
    // read as internal.
    EXPECT_EQ(section(report, "  collapsible_pairs (5):"),
              (std::vector<std::string>{
                  "    [0] (3 internal, 2 internal)", "    [1] (2 internal, 1 terminal)",
                  "    [2] (1 terminal, 4294967295 internal)", "    [3] (3 internal, 4294967295 internal)",
                  "    [4] (7 internal, 0 terminal)"}));
    // All sixteen entries, and the four reactive ones, land on the two
    // terminal slots.
    const auto terminal = section(report, "  Terminal-terminal pairs after collapsing: 16 resistive, 4 reactive");
    // Must stop the test on a mismatch, since the lines below index up to 19. The sixteen
    // resistive lines come first, so terminal[16] is the first reactive one.
    ASSERT_EQ(terminal.size(), 20u);
    EXPECT_EQ(terminal[0], "    jac[0] (0,0) \u2192 slot (0,0)");
    // The map [0, 1, 1, 1] sends both 2 and 3 to slot 1, so (2,3) becomes (1,1), while (3,0) in
    // the next line becomes (1,0).
    EXPECT_EQ(terminal[11], "    jac[11] (2,3) \u2192 slot (1,1)");
    EXPECT_EQ(terminal[12], "    jac[12] (3,0) \u2192 slot (1,0)");
    EXPECT_EQ(terminal[16], "    react_jac[0] (0,0) \u2192 slot (0,0)");
    EXPECT_EQ(terminal[19], "    react_jac[3] (3,3) \u2192 slot (1,1)");
}

class UnknownReportTest : public testing::TestWithParam<uint32_t> {};

TEST_P(UnknownReportTest, PrintsOneErrorLineOnly) {
    ASSERT_TRUE(load_model("resistor").success);  // the registry is not empty
    {
        // Leaves a known text in the last-error buffer, so the final check can only pass if the
        // refusal replaced it. The scope ends this capture before the one that is checked begins.
        corvel_test::StderrCapture quiet;
        corvel_record_load_error("before the report");
    }
    corvel_test::StderrCapture err;
    corvel_test::StdoutCapture out;
    dump_model_info(GetParam());
    const std::string refusal = "dump_model_info: unknown model_id=" + std::to_string(GetParam());
    EXPECT_EQ(out.finish(), "");
    EXPECT_EQ(err.finish(), refusal + "\n");
    EXPECT_EQ(last_error(), refusal) << "the refusal is the last-error text";
}

// The smallest and the largest 32-bit id, neither of which names a loaded model. The largest also
// shows that the id is printed as unsigned.
INSTANTIATE_TEST_SUITE_P(Report, UnknownReportTest, testing::Values(0u, 4294967295u));

// ---- Line formats on records built here --------------------------------------------

corvel::LoadedOsdi record(size_t nodes, uint32_t terminals) {
    // A record filled in by hand goes straight to format_model_report, so these tests need no
    // library and no registered model. Tests add the flags and pairs they need, and the lists they
    // leave alone count as empty in the report.
    corvel::LoadedOsdi model;
    model.num_nodes = nodes;
    model.num_node_slots = nodes + 1;
    model.num_terminals = terminals;
    return model;
}

std::vector<corvel::NodePair> pairs(std::initializer_list<std::pair<uint32_t, uint32_t>> list) {
    std::vector<corvel::NodePair> out;
    for (const auto& [a, b] : list) out.push_back({a, b});
    return out;
}

TEST(ReportFormat, ParameterFlagsNameKindAndType) {
    corvel::LoadedOsdi model = record(0, 0);
    // The top two bits select the kind and the low two bits the type. 0x80000002 has kind 2 and
    // type 2, so OPVAR and STR; value 3 has no name in either field and prints "?". 0x3FFFFFFC
    // sets every bit between the two fields and still reads MODEL and REAL, so those bits must not
    // influence the names.
    model.param_flags = {0x40000001, 0x80000002, 0xC0000003, 0x00000000, 0x3FFFFFFC};
    EXPECT_EQ(section(corvel::format_model_report(1, model), "  param_flags (first 20 of 5):"),
              (std::vector<std::string>{
                  "    [  0] flags=0x40000001  kind=INST  ty=INT",
                  "    [  1] flags=0x80000002  kind=OPVAR  ty=STR",
                  "    [  2] flags=0xc0000003  kind=?  ty=?",
                  "    [  3] flags=0x00000000  kind=MODEL  ty=REAL",
                  "    [  4] flags=0x3ffffffc  kind=MODEL  ty=REAL",
              }));
}

TEST(ReportFormat, SummaryCountsEveryParameterByKind) {
    corvel::LoadedOsdi model = record(0, 0);
    // 24 parameters, kinds mixed before and after the twentieth: 10 model,
    // 6 instance, 5 opvar and 3 of kind 3, which no count includes.
    const uint32_t kinds[24] = {0, 1, 2, 3, 0, 0, 1, 2, 0, 1, 0, 2, 0, 1, 3, 0, 2, 0, 1, 0, 2, 1, 3, 0};
    // Moves the kind into the top two bits and leaves the type bits zero, which is why index 19,
    // of kind 0, reads MODEL and REAL.
    for (uint32_t kind : kinds) model.param_flags.push_back(kind << 30);
    const auto lines = section(corvel::format_model_report(1, model), "  param_flags (first 20 of 24):");
    // Twenty listed parameters plus the summary.
    ASSERT_EQ(lines.size(), 21u);
    EXPECT_EQ(lines[19], "    [ 19] flags=0x00000000  kind=MODEL  ty=REAL");
    // The last four parameters, of kinds 2, 1, 3 and 0, are not listed but are counted; the listed
    // ones alone would give 9, 5 and 4. The three counts add up to 21, not 24, because kind 3
    // belongs to none of them.
    EXPECT_EQ(lines[20], "    ... (24 total: 10 MODEL, 6 INST, 5 OPVAR)");
}

TEST(ReportFormat, GroundPairIsListedButCollapsesNothing) {
    corvel::LoadedOsdi model = record(4, 2);
    // The second index names no node of the record, so node 3 keeps its own slot and the map stays
    // the identity.
    model.collapsible_pairs = pairs({{3, GND}});
    const std::string report = corvel::format_model_report(1, model);
    EXPECT_EQ(section(report, "  node_map after collapsing: [0, 1, 2, 3]"),
              (std::vector<std::string>{"  num_slots=4"}));
    EXPECT_EQ(section(report, "  collapsible_pairs (1):"),
              (std::vector<std::string>{"    [0] (3 internal, 4294967295 internal)"}));
}

TEST(ReportFormat, SlotCountIsTheLargestSlotPlusOne) {
    corvel::LoadedOsdi model = record(3, 1);
    model.collapsible_pairs = pairs({{1, 0}});
    // Node 1 joins node 0 and node 2 keeps its number, so slots are not renumbered to close the
    // gap: the largest slot is 2 and the count is 3, though only two different slots are in use.
    EXPECT_EQ(section(corvel::format_model_report(1, model), "  node_map after collapsing: [0, 0, 2]"),
              (std::vector<std::string>{"  num_slots=3"}));
}

TEST(ReportFormat, InternalEntriesThatCollapseOntoTerminals) {
    corvel::LoadedOsdi model = record(5, 2);
    // The last pair is a chain: 4 goes to 3, which already went to 1, so node 4 ends on slot 1 and
    // the map is [0, 1, 0, 1, 1].
    model.collapsible_pairs = pairs({{2, 0}, {3, 1}, {4, 3}});
    // (4,4) collapses onto node 1 through 3; (9,0) names no node.
    model.resist_jac_pairs = pairs({{2, 3}, {0, 2}, {9, 0}, {4, 4}, {0, 1}});
    model.react_jac_pairs = pairs({{3, 2}, {0, 9}});
    const std::string report = corvel::format_model_report(7, model);
    EXPECT_EQ(section(report, "  node_map after collapsing: [0, 1, 0, 1, 1]"),
              (std::vector<std::string>{"  num_slots=2"}));
    // The listing shows the nodes as declared: only (0,1) is between terminals.
    EXPECT_EQ(section(report, "  resist_jac_pairs (first 16 of 5):"),
              (std::vector<std::string>{"    [ 0] (2, 3)", "    [ 1] (0, 2)", "    [ 2] (9, 0)",
                                        "    [ 3] (4, 4)", "    [ 4] (0, 1) \u2190 terminal-terminal"}));
    // Entry 2 is left out because node 9 does not exist, and the later entries keep their numbers
    // 3 and 4. Entries 0 and 4 both land on slot (0,1) and are listed separately rather than
    // merged. In the reactive list (0, 9) is dropped for the same reason as entry 2.
    EXPECT_EQ(section(report, "  Terminal-terminal pairs after collapsing: 4 resistive, 1 reactive"),
              (std::vector<std::string>{
                  "    jac[0] (2,3) \u2192 slot (0,1)", "    jac[1] (0,2) \u2192 slot (0,0)",
                  "    jac[3] (4,4) \u2192 slot (1,1)", "    jac[4] (0,1) \u2192 slot (0,1)",
                  "    react_jac[0] (3,2) \u2192 slot (1,0)"}));
}

TEST(ReportFormat, EntriesOnInternalSlotsAreNotTerminalEntries) {
    corvel::LoadedOsdi model = record(5, 2);
    // Node 4 joins node 3, which is not a terminal. Entry (4, 3) lands on slot (3, 3) and (0, 4)
    // on (0, 3): one terminal index is not enough, both must be below the terminal count of 2.
    model.collapsible_pairs = pairs({{4, 3}});
    model.resist_jac_pairs = pairs({{4, 3}, {0, 4}});
    EXPECT_EQ(section(corvel::format_model_report(1, model),
                      "  Terminal-terminal pairs after collapsing: 0 resistive, 0 reactive"),
              std::vector<std::string>{});
}

TEST(ReportFormat, TerminalEntriesAreNotCutAtSixteen) {
    corvel::LoadedOsdi model = record(2, 2);
    // Twenty copies of one pair are enough, because duplicates are kept as separate entries in
    // both sections.
    for (int k = 0; k < 20; ++k) model.resist_jac_pairs.push_back({0, 1});
    const std::string report = corvel::format_model_report(1, model);
    EXPECT_EQ(section(report, "  resist_jac_pairs (first 16 of 20):").size(), 16u);
    const auto terminal = section(report, "  Terminal-terminal pairs after collapsing: 20 resistive, 0 reactive");
    // Guards the access to index 19 below.
    ASSERT_EQ(terminal.size(), 20u);
    EXPECT_EQ(terminal[19], "    jac[19] (0,1) \u2192 slot (0,1)");
}

}  // namespace

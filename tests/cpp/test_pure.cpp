// Small pure functions of the core: UTF-8 checking and repair, merging node
// pairs into classes, the report's collapsed node map, and the size checks
// of a call's arrays.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/call_arrays.h"
#include "introspect/model_report.h"
#include "osdi/node_collapse.h"
#include "osdi/utf8.h"

namespace {

constexpr uint32_t GND = 0xFFFFFFFFu;
const std::string FFFD = "\xef\xbf\xbd";

// ---- UTF-8 -----------------------------------------------------------------------

struct Utf8Case {
    const char* name;
    std::string bytes;
    bool valid;
    std::string lossy;  // utf8_lossy(bytes)
};

std::ostream& operator<<(std::ostream& os, const Utf8Case& c) { return os << c.name; }

class Utf8Test : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, ChecksAndRepairs) {
    const Utf8Case& c = GetParam();
    EXPECT_EQ(corvel::is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(corvel::utf8_lossy(c.bytes), c.lossy);
}

// Each maximal invalid subsequence (a lead byte followed by as many fitting
// continuation bytes as it allows, or a single stray byte) becomes one U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Pure, Utf8Test,
    testing::Values(
        Utf8Case{"Empty", "", true, ""},
        Utf8Case{"Ascii", "r_bulk", true, "r_bulk"},
        Utf8Case{"EmbeddedNul", std::string("a\0b", 3), true, std::string("a\0b", 3)},
        Utf8Case{"TwoByte", "\xc3\xa9", true, "\xc3\xa9"},
        Utf8Case{"ThreeByte", "\xe2\x82\xac", true, "\xe2\x82\xac"},
        Utf8Case{"FourByte", "\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80"},
        Utf8Case{"LargestCodePoint", "\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},
        Utf8Case{"LastBeforeSurrogates", "\xed\x9f\xbf", true, "\xed\x9f\xbf"},
        Utf8Case{"StrayContinuation", "a\x80z", false, "a" + FFFD + "z"},
        Utf8Case{"TwoStrayBytes", "r\xff\xfe", false, "r" + FFFD + FFFD},
        Utf8Case{"OverlongTwoByte", "\xc0\xaf", false, FFFD + FFFD},
        Utf8Case{"OverlongC1", "\xc1\xbf", false, FFFD + FFFD},
        Utf8Case{"OverlongThreeByte", "\xe0\x80\xaf", false, FFFD + FFFD + FFFD},
        Utf8Case{"OverlongFourByte", "\xf0\x8f\xbf\xbf", false, FFFD + FFFD + FFFD + FFFD},
        Utf8Case{"Surrogate", "\xed\xa0\x80", false, FFFD + FFFD + FFFD},
        Utf8Case{"AboveLargestCodePoint", "\xf4\x90\x80\x80", false, FFFD + FFFD + FFFD + FFFD},
        Utf8Case{"LeadF5", "\xf5\x80", false, FFFD + FFFD},
        Utf8Case{"TruncatedThreeByteAtEnd", "x\xe2\x82", false, "x" + FFFD},
        Utf8Case{"TruncatedFourByteAtEnd", "\xf0\x9f\x98", false, FFFD},
        Utf8Case{"TruncatedThenAscii", "\xe2\x82" "A", false, FFFD + "A"},
        Utf8Case{"TruncatedThenValid", "\xf0\x9f\xc3\xa9", false, FFFD + "\xc3\xa9"},
        Utf8Case{"LeadWithoutContinuation", "\xc3", false, FFFD}),
    [](const auto& info) { return std::string(info.param.name); });

// An independent decoder: a sequence is valid when its lead byte announces a
// length, the continuation bytes are 10xxxxxx, and the code point is neither
// overlong, a surrogate, nor above U+10FFFF.
bool reference_valid(const std::vector<uint8_t>& s) {
    for (size_t i = 0; i < s.size();) {
        const uint8_t lead = s[i];
        size_t length = 0;
        uint32_t cp = 0;
        if (lead < 0x80) { length = 1; cp = lead; }
        else if ((lead & 0xE0) == 0xC0) { length = 2; cp = lead & 0x1F; }
        else if ((lead & 0xF0) == 0xE0) { length = 3; cp = lead & 0x0F; }
        else if ((lead & 0xF8) == 0xF0) { length = 4; cp = lead & 0x07; }
        else return false;
        if (i + length > s.size()) return false;
        for (size_t k = 1; k < length; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        static constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// Every one- and two-byte string, and every lead byte followed by three bytes
// from the boundaries of the continuation ranges: validity agrees with the
// reference, and repair gives valid text that equals the input exactly when
// the input was valid.
TEST(Utf8, AgreesWithAReferenceDecoder) {
    std::vector<std::vector<uint8_t>> inputs;
    for (int a = 0; a < 256; ++a) {
        inputs.push_back({uint8_t(a)});
        for (int b = 0; b < 256; ++b) inputs.push_back({uint8_t(a), uint8_t(b)});
    }
    const std::array<uint8_t, 10> edges = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
    for (int lead = 0xC0; lead < 0x100; ++lead)
        for (uint8_t b : edges)
            for (uint8_t c : edges)
                for (uint8_t d : edges) inputs.push_back({uint8_t(lead), b, c, d});

    for (const auto& input : inputs) {
        const std::string bytes(input.begin(), input.end());
        const bool valid = reference_valid(input);
        ASSERT_EQ(corvel::is_valid_utf8(bytes), valid) << testing::PrintToString(input);
        const std::string repaired = corvel::utf8_lossy(bytes);
        ASSERT_TRUE(corvel::is_valid_utf8(repaired)) << testing::PrintToString(input);
        ASSERT_EQ(repaired == bytes, valid) << testing::PrintToString(input);
    }
}

// ---- Node classes ------------------------------------------------------------------

TEST(NodeClasses, ResetGivesTheIdentity) {
    std::vector<int32_t> classes = {7, -1, 7, 0};
    corvel::reset_node_classes(classes);
    EXPECT_EQ(classes, (std::vector<int32_t>{0, 1, 2, 3}));
}

struct MergeCase {
    const char* name;
    size_t nodes;
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    std::vector<int32_t> classes;
    std::vector<bool> merged;  // what each merge_node_pair call returned
};

std::ostream& operator<<(std::ostream& os, const MergeCase& c) { return os << c.name; }

class MergeTest : public testing::TestWithParam<MergeCase> {};

TEST_P(MergeTest, LabelsEachClassByItsSmallestNodeOrGround) {
    const MergeCase& c = GetParam();
    std::vector<int32_t> classes(c.nodes);
    corvel::reset_node_classes(classes);
    std::vector<bool> merged;
    for (const auto& [a, b] : c.pairs) merged.push_back(corvel::merge_node_pair(classes, a, b));
    EXPECT_EQ(classes, c.classes);
    EXPECT_EQ(merged, c.merged);
}

INSTANTIATE_TEST_SUITE_P(
    Pure, MergeTest,
    testing::Values(
        MergeCase{"Single", 4, {{3, 2}}, {0, 1, 2, 2}, {true}},
        MergeCase{"Chain", 4, {{3, 2}, {2, 1}}, {0, 1, 1, 1}, {true, true}},
        MergeCase{"JoinTwoClasses", 5, {{1, 3}, {2, 4}, {4, 3}}, {0, 1, 1, 1, 1}, {true, true, true}},
        MergeCase{"SameNode", 3, {{1, 1}}, {0, 1, 2}, {true}},
        MergeCase{"AlreadyTogether", 3, {{2, 1}, {1, 2}}, {0, 1, 1}, {true, true}},
        MergeCase{"ToGround", 3, {{1, GND}}, {0, -1, 2}, {true}},
        MergeCase{"GroundFirst", 3, {{GND, 2}}, {0, 1, -1}, {true}},
        MergeCase{"ClassJoinsGround", 4, {{3, 2}, {GND, 2}, {0, 1}}, {0, 0, -1, -1}, {true, true, true}},
        MergeCase{"GroundWithGround", 2, {{GND, GND}}, {0, 1}, {true}},
        MergeCase{"MissingNodeIsIgnored", 3, {{3, 0}, {1, 7}}, {0, 1, 2}, {false, false}},
        MergeCase{"NoNodes", 0, {{0, GND}, {GND, GND}}, {}, {false, true}}),
    [](const auto& info) { return std::string(info.param.name); });

// The labels do not depend on the order of the merges nor on the order of
// the two nodes in a pair.
TEST(NodeClasses, ResultDoesNotDependOnMergeOrder) {
    std::vector<std::pair<uint32_t, uint32_t>> pairs = {{4, 2}, {5, 4}, {1, GND}, {3, 6}, {6, 1}};
    std::sort(pairs.begin(), pairs.end());
    const std::vector<int32_t> expected = {0, -1, 2, -1, 2, 2, -1};
    do {
        for (int flip = 0; flip < 2; ++flip) {
            std::vector<int32_t> classes(7);
            corvel::reset_node_classes(classes);
            for (const auto& [a, b] : pairs) {
                if (flip) corvel::merge_node_pair(classes, b, a);
                else corvel::merge_node_pair(classes, a, b);
            }
            ASSERT_EQ(classes, expected) << testing::PrintToString(pairs) << " flipped " << flip;
        }
    } while (std::next_permutation(pairs.begin(), pairs.end()));
}

// ---- The report's node map -----------------------------------------------------------

struct ReportMapCase {
    const char* name;
    size_t nodes;
    std::vector<corvel::NodePair> collapsible;
    std::vector<int32_t> map;
};

std::ostream& operator<<(std::ostream& os, const ReportMapCase& c) { return os << c.name; }

class ReportNodeMapTest : public testing::TestWithParam<ReportMapCase> {};

TEST_P(ReportNodeMapTest, CollapsesEveryPairBetweenNodes) {
    corvel::LoadedOsdi model;
    model.num_nodes = GetParam().nodes;
    model.collapsible_pairs = GetParam().collapsible;
    EXPECT_EQ(corvel::report_node_map(model), GetParam().map);
}

// Unlike device setup, the report has no device to ask, so it collapses every
// pair, and leaves out those with ground (which would need a ground slot).
INSTANTIATE_TEST_SUITE_P(
    Pure, ReportNodeMapTest,
    testing::Values(ReportMapCase{"NoPairs", 3, {}, {0, 1, 2}},
                    ReportMapCase{"Chain", 4, {{3, 2}, {2, 1}}, {0, 1, 1, 1}},
                    ReportMapCase{"ChainOtherOrder", 4, {{2, 1}, {3, 2}}, {0, 1, 1, 1}},
                    ReportMapCase{"TwoClasses", 4, {{0, 3}, {1, 2}}, {0, 1, 1, 0}},
                    ReportMapCase{"GroundLeftOut", 4, {{3, GND}, {GND, 1}}, {0, 1, 2, 3}},
                    ReportMapCase{"MissingNodeLeftOut", 4, {{7, 0}, {1, 4}}, {0, 1, 2, 3}},
                    ReportMapCase{"NoNodes", 0, {{0, 1}, {0, GND}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Sizes of a call's arrays ---------------------------------------------------

struct SizeCase {
    const char* name;
    size_t a, b, c, element_size;
    std::optional<size_t> bytes;
};

std::ostream& operator<<(std::ostream& os, const SizeCase& c) { return os << c.name; }

constexpr size_t MAX_BYTES = PTRDIFF_MAX;

const SizeCase SIZE_CASES[] = {
    {"Ordinary", 4, 3, 3, 8, 288},
    {"NoRows", 0, SIZE_MAX, SIZE_MAX, 8, 0},
    {"LargestArray", MAX_BYTES, 1, 1, 1, MAX_BYTES},
    {"OneBytePastTheLargest", MAX_BYTES / 2 + 1, 2, 1, 1, std::nullopt},
    {"BytesPassTheLargest", size_t{1} << 59, 3, 1, 8, std::nullopt},
    {"BytesOverflow", (size_t{1} << 61) + 1, 1, 1, 8, std::nullopt},
    {"ElementsOverflow", size_t{1} << 62, 4, 1, 1, std::nullopt},
    {"SquareOverflows", 2, size_t{1} << 32, size_t{1} << 32, 8, std::nullopt},
    {"RowsOnly", size_t{1} << 63, 1, 1, 1, std::nullopt},
};

class ArrayBytes : public testing::TestWithParam<SizeCase> {};

TEST_P(ArrayBytes, FitsOrIsRefused) {
    const SizeCase& c = GetParam();
    EXPECT_EQ(corvel::array_bytes(c.a, c.b, c.c, c.element_size), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ArrayBytes, testing::ValuesIn(SIZE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Sizes are checked for every array before any pointer: a huge count is
// refused for its size even when an earlier array is null.
TEST(CallArrays, SizesBeforePointersAndOptionalArrays) {
    const double values[3] = {};
    const corvel::CallArray huge[] = {
        {"voltages", nullptr, 4, 3},
        {"currents", values, size_t{1} << 62, 3},
    };
    EXPECT_EQ(corvel::check_call_arrays("call", huge).message,
              "call: currents of 4611686018427387904 x 3 values does not fit in memory");
    const corvel::CallArray missing[] = {
        {"status", nullptr, 4, 1, 1, sizeof(uint32_t), true},
        {"empty", nullptr, 0, 3},
        {"conductances", nullptr, 4, 3, 3},
    };
    const corvel::Status refused = corvel::check_call_arrays("call", missing);
    EXPECT_EQ(refused.code, corvel::StatusCode::kInvalidArgument);
    EXPECT_EQ(refused.message, "call: conductances is null, but holds 4 x 3 x 3 values");
    EXPECT_TRUE(corvel::check_call_arrays("call", std::span(missing, 2)).ok());
}

}  // namespace

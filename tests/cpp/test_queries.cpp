// Structural queries: the tables loading derives from a descriptor, as the
// length/copy pairs hand them out, and the answers for unknown ids.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "descriptor_image.h"
#include "test_support.h"

namespace {

using corvel_test::last_error;
using corvel_test::load_model;

constexpr uint32_t GND = 0xFFFFFFFFu;
constexpr uint8_t FILL = 0xAB;
constexpr uint32_t FILL32 = 0xABABABABu;

using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

// Copies an array out through its length query and copy function into a
// buffer with room to spare, and checks the copy stopped at the reported
// length.
template <class T>
std::vector<T> copy_out(uint32_t id, size_t (*len)(uint32_t), void (*ffi)(uint32_t, T*), size_t per_element,
                        T fill) {
    const size_t n = len(id) * per_element;
    std::vector<T> buffer(n + 4, fill);
    ffi(id, buffer.data());
    for (size_t i = n; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], fill) << "written past the length at " << i;
    buffer.resize(n);
    return buffer;
}

Pairs as_pairs(const std::vector<uint32_t>& flat) {
    Pairs pairs;
    for (size_t i = 0; i + 1 < flat.size(); i += 2) pairs.emplace_back(flat[i], flat[i + 1]);
    return pairs;
}

Pairs resist_pairs(uint32_t id) {
    return as_pairs(copy_out(id, get_resist_jac_pairs_len, get_resist_jac_pairs_ffi, 2, FILL32));
}
Pairs react_pairs(uint32_t id) {
    return as_pairs(copy_out(id, get_react_jac_pairs_len, get_react_jac_pairs_ffi, 2, FILL32));
}
Pairs collapsible_pairs(uint32_t id) {
    return as_pairs(copy_out(id, get_collapsible_pairs_len, get_collapsible_pairs_ffi, 2, FILL32));
}
std::vector<uint8_t> resistive_mask(uint32_t id) {
    return copy_out(id, get_resistive_mask_len, get_resistive_mask_ffi, 1, FILL);
}
std::vector<uint32_t> param_flags(uint32_t id) {
    return copy_out(id, get_param_flags_len, get_param_flags_ffi, 1, FILL32);
}

// Parameter name k as bytes, checking that no terminator follows them.
std::string param_name(uint32_t id, size_t k) {
    const size_t n = get_param_name_len(id, k);
    std::vector<uint8_t> buffer(n + 4, FILL);
    get_param_name_ffi(id, k, buffer.data());
    for (size_t i = n; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], FILL) << "written past the name at " << i;
    return std::string(buffer.begin(), buffer.begin() + n);
}

std::vector<std::string> param_names(uint32_t id) {
    std::vector<std::string> names;
    for (size_t k = 0; k < get_param_flags_len(id); ++k) names.push_back(param_name(id, k));
    return names;
}

// ---- Tables of the test models ---------------------------------------------

struct ModelTables {
    const char* library;
    size_t num_nodes;
    std::vector<uint8_t> mask;
    Pairs resist;
    Pairs react;
    Pairs collapsible;
    std::vector<uint32_t> flags;
    std::vector<std::string> names;
};

std::ostream& operator<<(std::ostream& os, const ModelTables& c) { return os << c.library; }

class ModelTablesTest : public testing::TestWithParam<ModelTables> {};

TEST_P(ModelTablesTest, QueriesGiveTheDerivedTables) {
    const ModelTables& e = GetParam();
    const ModelMetadata m = load_model(e.library);
    ASSERT_TRUE(m.success) << last_error();
    const uint32_t id = m.model_id;

    corvel_test::StderrCapture err;
    EXPECT_EQ(osdi_model_num_nodes(id), e.num_nodes);
    EXPECT_EQ(get_resistive_mask_len(id), e.num_nodes);
    EXPECT_EQ(resistive_mask(id), e.mask);
    EXPECT_EQ(resist_pairs(id), e.resist);
    EXPECT_EQ(react_pairs(id), e.react);
    EXPECT_EQ(collapsible_pairs(id), e.collapsible);
    EXPECT_EQ(param_flags(id), e.flags);
    EXPECT_EQ(param_names(id), e.names);
    EXPECT_EQ(err.finish(), "") << "queries print nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Queries, ModelTablesTest,
    testing::Values(
        ModelTables{"resistor", 2, {1, 1}, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}, {}, {},
                    {0x00000000, 0x40000000}, {"r", "m"}},
        // Entries flagged 0xC are in both lists, in descriptor order.
        ModelTables{"diode", 3, {1, 1, 1}, {{0, 0}, {0, 2}, {2, 0}, {2, 2}, {2, 1}, {1, 2}, {1, 1}},
                    {{2, 2}, {2, 1}, {1, 2}, {1, 1}}, {{0, 2}}, {0, 0, 0, 0, 0x40000000},
                    {"is", "n", "rs", "cj0", "area"}},
        // Ground is handed out as 0xFFFFFFFF, a pair naming a node that does
        // not exist is passed on unchanged.
        ModelTables{"collapse", 4, {1, 1, 1, 1},
                    {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}, {1, 2}, {1, 3},
                     {2, 0}, {2, 1}, {2, 2}, {2, 3}, {3, 0}, {3, 1}, {3, 2}, {3, 3}},
                    {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, {{3, 2}, {2, 1}, {1, GND}, {3, GND}, {7, 0}},
                    {0x40000001}, {"mask"}},
        // No Jacobian entries and no pairs: nothing is resistive. The opvar
        // record at id 3 counts among the num_params records.
        ModelTables{"probe", 10, std::vector<uint8_t>(10, 0), {}, {}, {},
                    {0x0, 0x1, 0x2, 0x80000000, 0x40000000, 0x40000001},
                    {"rval", "ival", "sval", "opv", "inst_r", "inst_i"}},
        ModelTables{"empty_model", 0, {}, {}, {}, {}, {}, {}},
        // Names are not validated at load: invalid bytes become U+FFFD (3
        // bytes each), and a missing name list or first entry gives "".
        ModelTables{"bad_param_utf8", 2, {1, 1}, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}, {},
                    {}, {0x00000000, 0x40000000}, {"r\xef\xbf\xbd\xef\xbf\xbd", "m"}},
        ModelTables{"bad_param_noname", 2, {1, 1}, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}, {},
                    {}, {0x00000000, 0x40000000}, {"", ""}}),
    [](const auto& info) { return std::string(info.param.library); });

TEST(ParamNames, InvalidUtf8CountsTheReplacementBytes) {
    const ModelMetadata m = load_model("bad_param_utf8");
    ASSERT_TRUE(m.success) << last_error();
    EXPECT_EQ(get_param_name_len(m.model_id, 0), 7u);  // "r" + 2 x U+FFFD
}

TEST(ParamNames, NamelessParameterWritesNothing) {
    const ModelMetadata m = load_model("bad_param_noname");
    ASSERT_TRUE(m.success) << last_error();
    for (size_t k : {0u, 1u}) {
        EXPECT_EQ(get_param_name_len(m.model_id, k), 0u);
        std::array<uint8_t, 4> buffer;
        buffer.fill(FILL);
        get_param_name_ffi(m.model_id, k, buffer.data());
        for (uint8_t b : buffer) EXPECT_EQ(b, FILL);
    }
}

TEST(ParamNames, IndexAtOrBeyondTheCountGivesNothing) {
    const ModelMetadata m = load_model("resistor");
    ASSERT_TRUE(m.success) << last_error();
    for (size_t k : {size_t{2}, size_t{3}, SIZE_MAX}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(get_param_name_len(m.model_id, k), 0u);
        std::array<uint8_t, 4> buffer;
        buffer.fill(FILL);
        get_param_name_ffi(m.model_id, k, buffer.data());
        for (uint8_t b : buffer) EXPECT_EQ(b, FILL);
    }
}

// ---- Model and node names -----------------------------------------------------

std::string model_name(uint32_t id) {
    const size_t n = get_model_name_len(id);
    std::vector<uint8_t> buffer(n + 4, FILL);
    get_model_name_ffi(id, buffer.data());
    for (size_t i = n; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], FILL) << "written past the name at " << i;
    return std::string(buffer.begin(), buffer.begin() + n);
}

// Node names up to the node count, then one index past it (which must be empty).
std::vector<std::string> node_names(uint32_t id) {
    std::vector<std::string> names;
    const size_t count = osdi_model_num_nodes(id);
    for (size_t k = 0; k <= count; ++k) {
        const size_t n = get_node_name_len(id, k);
        std::vector<uint8_t> buffer(n + 4, FILL);
        get_node_name_ffi(id, k, buffer.data());
        for (size_t i = n; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], FILL) << "node " << k << " byte " << i;
        if (k < count) names.emplace_back(buffer.begin(), buffer.begin() + n);
        else EXPECT_EQ(n, 0u) << "a node past the count has no name";
    }
    return names;
}

struct ModelNames {
    const char* library;
    std::string name;
    std::vector<std::string> nodes;
};

std::ostream& operator<<(std::ostream& os, const ModelNames& c) { return os << c.library; }

class ModelNamesTest : public testing::TestWithParam<ModelNames> {};

TEST_P(ModelNamesTest, NamesComeFromTheDescriptor) {
    const ModelNames& e = GetParam();
    const ModelMetadata m = load_model(e.library);
    ASSERT_TRUE(m.success) << last_error();
    corvel_test::StderrCapture err;
    EXPECT_EQ(model_name(m.model_id), e.name);
    EXPECT_EQ(node_names(m.model_id), e.nodes);
    EXPECT_EQ(err.finish(), "") << "queries print nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Queries, ModelNamesTest,
    testing::Values(ModelNames{"resistor", "resistor", {"a", "b"}},
                    // Terminals first, then the internal node.
                    ModelNames{"diode", "diode", {"a", "c", "ai"}},
                    ModelNames{"collapse", "collapse", {"t0", "t1", "i2", "i3"}},
                    ModelNames{"flags_probe_react", "flags_probe_react", {"a", "b", "c"}},
                    // The first descriptor is the one loaded.
                    ModelNames{"two_descriptors", "resistor", {"a", "b"}},
                    // No nodes and a null node table.
                    ModelNames{"empty_model", "empty_model", {}}),
    [](const auto& info) { return std::string(info.param.library); });

// ---- Unknown ids ---------------------------------------------------------------

// Ids that no load hands out in these tests: 0 never, the others only after
// billions of loads.
class UnknownIdTest : public testing::TestWithParam<uint32_t> {};

TEST_P(UnknownIdTest, AnswersZeroAndWritesNothing) {
    ASSERT_TRUE(load_model("diode").success);  // the registry is not empty
    const uint32_t id = GetParam();
    {
        corvel_test::StderrCapture quiet;
        corvel_record_load_error("before");
    }
    corvel_test::StderrCapture err;

    EXPECT_EQ(get_resistive_mask_len(id), 0u);
    EXPECT_EQ(get_resist_jac_pairs_len(id), 0u);
    EXPECT_EQ(get_react_jac_pairs_len(id), 0u);
    EXPECT_EQ(get_collapsible_pairs_len(id), 0u);
    EXPECT_EQ(get_param_flags_len(id), 0u);
    EXPECT_EQ(get_param_name_len(id, 0), 0u);
    EXPECT_EQ(osdi_model_num_nodes(id), 0u);
    EXPECT_EQ(get_model_name_len(id), 0u);
    EXPECT_EQ(get_node_name_len(id, 0), 0u);

    std::array<uint8_t, 64> bytes;
    bytes.fill(FILL);
    auto* words = reinterpret_cast<uint32_t*>(bytes.data());
    get_resistive_mask_ffi(id, bytes.data());
    get_resist_jac_pairs_ffi(id, words);
    get_react_jac_pairs_ffi(id, words);
    get_collapsible_pairs_ffi(id, words);
    get_param_flags_ffi(id, words);
    get_param_name_ffi(id, 0, bytes.data());
    get_model_name_ffi(id, bytes.data());
    get_node_name_ffi(id, 0, bytes.data());
    for (uint8_t b : bytes) ASSERT_EQ(b, FILL);

    EXPECT_EQ(err.finish(), "");
    EXPECT_EQ(last_error(), "before");
}

INSTANTIATE_TEST_SUITE_P(Queries, UnknownIdTest, testing::Values(0u, 0x7FFFFFFFu, 0xFFFFFFFFu));

// ---- Tables built from a descriptor laid out in the test ---------------------

using corvel_test::DescriptorImage;

TEST(DerivedTables, ResistiveMaskMarksResistiveRowsAndCollapsibleNodes) {
    const DescriptorImage image(
        7, 2,
        {
            {0, 3, 0x4},   // row 0 marked, column 3 not
            {2, 3, 0x8},   // reactive only: row 2 not marked
            {1, 1, 0xC},   // both lists, row 1 marked
            {3, 0, 0x0},   // in neither list
            {4, 4, 0x13},  // other bits only: in neither list
            {9, 2, 0x4},   // row beyond the nodes: listed, marks nothing
        },
        {{5, GND}, {8, 6}, {GND, GND}},  // ground and node 8 mark nothing
        {});
    const uint32_t id = image.register_model();
    ASSERT_NE(id, 0u);

    EXPECT_EQ(resistive_mask(id), (std::vector<uint8_t>{1, 1, 0, 0, 0, 1, 1}));
    EXPECT_EQ(resist_pairs(id), (Pairs{{0, 3}, {1, 1}, {9, 2}}));
    EXPECT_EQ(react_pairs(id), (Pairs{{2, 3}, {1, 1}}));
    EXPECT_EQ(collapsible_pairs(id), (Pairs{{5, GND}, {8, 6}, {GND, GND}}));
}

TEST(DerivedTables, NoJacobianEntriesMarkOnlyCollapsibleNodes) {
    const DescriptorImage image(4, 2, {}, {{3, 1}}, {});
    const uint32_t id = image.register_model();
    ASSERT_NE(id, 0u);
    EXPECT_EQ(get_resist_jac_pairs_len(id), 0u);
    EXPECT_EQ(get_react_jac_pairs_len(id), 0u);
    EXPECT_EQ(resistive_mask(id), (std::vector<uint8_t>{0, 1, 0, 1}));
}

TEST(DerivedTables, ParameterNameIsTheFirstOfItsList) {
    static const char* const with_alias[] = {"vth0", "vth", nullptr};
    static const char* const empty_name[] = {"", nullptr};
    static const char* const bad_bytes[] = {"a\x80" "b\xe2\x82", nullptr};
    const DescriptorImage image(2, 2, {}, {},
                                {{with_alias, 0x40000000}, {empty_name, 0x1}, {bad_bytes, 0xC0000003}});
    const uint32_t id = image.register_model();
    ASSERT_NE(id, 0u);
    EXPECT_EQ(param_flags(id), (std::vector<uint32_t>{0x40000000, 0x1, 0xC0000003}));
    EXPECT_EQ(param_names(id), (std::vector<std::string>{"vth0", "", "a\xef\xbf\xbd" "b\xef\xbf\xbd"}));
}

TEST(DerivedTables, NamesAreRepairedOrEmptyWhenMissing) {
    // The name is read at offset 0 and each node record starts with its name.
    const DescriptorImage named(3, 2, {}, {}, {}, "m\xff", {"a", nullptr, "i\xe2\x82"});
    const uint32_t id = named.register_model();
    ASSERT_NE(id, 0u);
    EXPECT_EQ(model_name(id), "m\xef\xbf\xbd");
    EXPECT_EQ(node_names(id), (std::vector<std::string>{"a", "", "i\xef\xbf\xbd"}));

    const DescriptorImage nameless(2, 2, {}, {}, {});  // null name, null node table
    const uint32_t bare = nameless.register_model();
    ASSERT_NE(bare, 0u);
    EXPECT_EQ(get_model_name_len(bare), 0u);
    EXPECT_EQ(node_names(bare), (std::vector<std::string>{"", ""}));
}

}  // namespace

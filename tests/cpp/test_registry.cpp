// The model registry's ids and the per-thread last-error channel.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using corvel_test::last_error;
using corvel_test::load_model;
using corvel_test::model_path;

// Buffers are filled with this byte before a read, so a byte that still holds it afterwards was
// not written.
constexpr uint8_t FILL = 0xAB;
const std::string ANALYSIS_MESSAGE = "OSDI: unknown analysis mode";  // 27 bytes

// Leaves ANALYSIS_MESSAGE as the calling thread's last error: the load is refused for its last
// argument, 3. The capture keeps the diagnostic line off the test output. A failed ASSERT here
// returns from this helper only, not from the test that called it.
void fail_with_analysis_code() {
    corvel_test::StderrCapture quiet;
    ASSERT_FALSE(load_osdi_library_with_analysis(model_path("resistor").c_str(), 4, 300.0, 3).success);
}

// Runs `body` on a thread of its own, which starts with no last error.
void on_new_thread(const std::function<void()>& body) { std::thread(body).join(); }

// ---- Last-error text ---------------------------------------------------------

TEST(LastError, EmptyOnAThreadWithoutFailures) {
    // The test's own thread may still hold a message from an earlier test, so the empty state can
    // only be checked on a new one.
    on_new_thread([] {
        std::array<uint8_t, 8> buffer;
        buffer.fill(FILL);
        EXPECT_EQ(get_last_osdi_error(nullptr, 0), 0u);
        EXPECT_EQ(get_last_osdi_error(buffer.data(), buffer.size()), 0u);
        for (uint8_t b : buffer) EXPECT_EQ(b, FILL);
    });
}

TEST(LastError, CopiesAtMostTheCapacityAndAlwaysReturnsTheFullLength) {
    on_new_thread([] {
        fail_with_analysis_code();
        ASSERT_EQ(ANALYSIS_MESSAGE.size(), 27u);
        struct Read {
            size_t capacity;
            bool null_buffer;
        };
        // The capacities sit on both sides of the 27-byte message: 26 loses the last byte, 27 fits
        // exactly and 40 leaves room. A null buffer with capacity 100 shows that null alone
        // prevents the copy, whatever the capacity says.
        for (const Read r : {Read{0, true}, Read{100, true}, Read{0, false}, Read{1, false},
                             Read{10, false}, Read{26, false}, Read{27, false}, Read{40, false}}) {
            SCOPED_TRACE(testing::Message() << "capacity " << r.capacity << (r.null_buffer ? " null" : ""));
            // Larger than the largest capacity tried, 40, so that a write past the capacity lands
            // inside the vector and is seen.
            std::vector<uint8_t> buffer(48, FILL);
            const size_t length = get_last_osdi_error(r.null_buffer ? nullptr : buffer.data(), r.capacity);
            EXPECT_EQ(length, 27u);
            // Capacity 10, for example, gives min(10, 27) = 10: the buffer must start with "OSDI:
            // unkn", and bytes 10 to 47 must still be FILL.
            const size_t copied = r.null_buffer ? 0 : std::min(r.capacity, length);
            EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + copied), ANALYSIS_MESSAGE.substr(0, copied));
            // Nothing after the copied bytes, in particular no NUL.
            for (size_t i = copied; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], FILL) << "byte " << i;
        }
    });
}

TEST(LastError, ReadingLeavesTheTextInPlace) {
    on_new_thread([] {
        fail_with_analysis_code();
        EXPECT_EQ(last_error(), ANALYSIS_MESSAGE);
        EXPECT_EQ(last_error(), ANALYSIS_MESSAGE);
    });
}

TEST(LastError, ShortCapacityMayCutAMultiByteCharacter) {
    on_new_thread([] {
        corvel_test::StderrCapture quiet;
        corvel_record_load_error("\xc3\xa9");  // U+00E9, two bytes
        uint8_t first[2] = {FILL, FILL};
        // The result is the full length, 2, although one byte was copied. A caller detects a cut
        // text by comparing the result with its capacity.
        EXPECT_EQ(get_last_osdi_error(first, 1), 2u);
        EXPECT_EQ(first[0], 0xC3);
        EXPECT_EQ(first[1], FILL);
    });
}

// A refused call, a failed load or any other, makes its diagnostic line the
// last-error text, so that a C caller can see it; a call that goes ahead and
// a query that answers an unknown id with its sentinel (and prints nothing)
// leave the text alone.
TEST(LastError, EveryRefusalRecordsItsLine) {
    const uint32_t unknown = 0xFFFFFFF0u;
    const uint64_t unknown_handle = 0xFFFFFFFFFFFFFFF0ull;
    double d[8] = {};
    uint32_t u[8] = {};
    uint8_t b[8] = {};
    // `refused` selects the expectation: true means the call prints a line that becomes the last
    // error, false means it prints nothing and the earlier text survives.
    struct Call {
        const char* what;
        bool refused;
        std::function<void()> call;
    };
    const std::vector<Call> calls = {
        {"successful load", false, [] { ASSERT_TRUE(load_model("resistor").success); }},
        {"queries", false, [&] {
             get_resistive_mask_len(unknown);
             get_resistive_mask_ffi(unknown, b);
             get_resist_jac_pairs_ffi(unknown, u);
             get_param_name_len(unknown, 0);
             osdi_model_num_nodes(unknown);
         }},
        {"handle queries", false, [&] {
             osdi_handle_num_devices(unknown_handle);
             osdi_handle_num_nodes(unknown_handle);
             osdi_free_handle_ffi(unknown_handle);
         }},
        {"failed load", true, [] { ASSERT_FALSE(load_model("no_such_model").success); }},
        {"report", true, [] { dump_model_info(unknown); }},
        {"parameter defaults", true, [&] { get_param_defaults_ffi(unknown, d); }},
        {"direct evaluation", true,
         [&] { batched_osdi_eval_ffi(unknown, 1, 2, 0, 0, d, d, d, d, d, d, d, d); }},
        {"batch setup", true, [&] { EXPECT_EQ(osdi_setup_batch_ffi(unknown, 1, 0, d), 0u); }},
        {"handle evaluation", true,
         [&] { batched_osdi_eval_handle_ffi(unknown_handle, 1, 2, 0, d, d, d, d, d, d, d); }},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.what);
        // Every case starts from the same known text, so a message left by the previous case
        // cannot pass for this one's. It runs before the capture below, which must hold only what
        // the call itself prints.
        fail_with_analysis_code();
        corvel_test::StderrCapture err;
        c.call();
        const std::string printed = err.finish();
        if (c.refused) {
            ASSERT_FALSE(printed.empty());
            // The stored text has no line end, while the printed line has one. Comparing the whole
            // output also shows that the refusal printed nothing else.
            EXPECT_EQ(last_error() + "\n", printed);
        } else {
            EXPECT_EQ(printed, "");
            EXPECT_EQ(last_error(), ANALYSIS_MESSAGE);
        }
    }
}

TEST(LastError, BelongsToTheThreadThatFailed) {
    corvel_test::StderrCapture quiet;
    corvel_record_load_error("main thread");
    std::string seen_by_other;
    on_new_thread([&] {
        EXPECT_EQ(get_last_osdi_error(nullptr, 0), 0u) << "nothing leaks in from the main thread";
        ASSERT_FALSE(load_osdi_library(model_path("resistor").c_str(), 5).success);
        // Read on the failing thread, since the text cannot be reached from another one. The join
        // in on_new_thread makes the string ready to compare afterwards.
        seen_by_other = last_error();
    });
    EXPECT_EQ(seen_by_other, "OSDI: version V05 not yet implemented");
    EXPECT_EQ(last_error(), "main thread");
}

TEST(LastError, HostRecordedErrorIsPrintedAndKept) {
    on_new_thread([] {
        corvel_test::StderrCapture err;
        corvel_record_load_error("python: path is not a str");
        EXPECT_EQ(err.finish(), "python: path is not a str\n");
        EXPECT_EQ(last_error(), "python: path is not a str");

        corvel_test::StderrCapture quiet;
        // The text recorded above is replaced, not kept: the length drops to 0.
        corvel_record_load_error(nullptr);  // no text: recorded as empty
        EXPECT_EQ(get_last_osdi_error(nullptr, 0), 0u);
    });
}

// ---- Model ids ----------------------------------------------------------------

// The failures of every stage of a load: arguments, opening, binding.
void fail_each_kind() {
    // These are EXPECTs, so one unexpected success does not skip the remaining kinds. Callers
    // place this between two good loads to see whether any failure used up an id.
    corvel_test::StderrCapture quiet;
    const std::string missing = "/nonexistent-corvel-dir/libx.so";
    EXPECT_FALSE(load_osdi_library_at_temperature(model_path("resistor").c_str(), 4, -1.0).success);
    EXPECT_FALSE(load_osdi_library(model_path("resistor").c_str(), 5).success);
    EXPECT_FALSE(load_osdi_library(missing.c_str(), 4).success);
    EXPECT_FALSE(load_model("bad_no_descriptors").success);
    EXPECT_FALSE(load_model("bad_null_access").success);
    EXPECT_FALSE(load_model("bad_no_eval").success);
}

TEST(ModelIds, FailedLoadsConsumeNoId) {
    const ModelMetadata first = load_model("resistor");
    ASSERT_TRUE(first.success);
    fail_each_kind();
    const ModelMetadata second = load_model("diode");
    ASSERT_TRUE(second.success);
    // Compared with the first id rather than a fixed number, because other tests in this process
    // may have loaded models already. If the first is 5, the second must be 6 despite the six
    // failures between them.
    EXPECT_EQ(second.model_id, first.model_id + 1);
}

// In a process of its own (the death-test machinery re-runs this binary), the
// first model is 1 and the next successful one 2, whatever failed between.
int check_fresh_process_ids() {
    const ModelMetadata first = load_model("resistor");
    fail_each_kind();
    const ModelMetadata second = load_model("resistor");
    if (first.model_id != 1 || second.model_id != 2) {
        std::fprintf(stderr, "ids %u and %u, expected 1 and 2\n", first.model_id, second.model_id);
        return 1;
    }
    // Both loads above are resistors with two nodes, so a zero count means that id 0 reaches
    // neither of them.
    if (osdi_model_num_nodes(0) != 0) {
        std::fprintf(stderr, "id 0 is registered\n");
        return 1;
    }
    return 0;
}

TEST(ModelIds, CountFromOneInAFreshProcess) {
    // The "threadsafe" style starts the binary anew, so the child's registry is empty. The "fast"
    // style only forks, and the child would inherit the ids already handed out here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(check_fresh_process_ids()), testing::ExitedWithCode(0), "");
}

TEST(ModelIds, SamePathTwiceGivesTwoModels) {
    const ModelMetadata a = load_model("diode");
    const ModelMetadata b = load_model("diode");
    ASSERT_TRUE(a.success);
    ASSERT_TRUE(b.success);
    // Loading a path again does not return the earlier model: it takes the next id, and both ids
    // answer with the diode's 3 nodes and 7 resistive pairs.
    EXPECT_EQ(b.model_id, a.model_id + 1);
    for (const uint32_t id : {a.model_id, b.model_id}) {
        EXPECT_EQ(osdi_model_num_nodes(id), 3u);
        EXPECT_EQ(get_resist_jac_pairs_len(id), 7u);
    }
}

}  // namespace

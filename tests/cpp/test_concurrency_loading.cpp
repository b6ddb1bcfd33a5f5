// Loads from several threads at once: failures of every stage mixed with
// successes. Successful loads must get distinct, dense ids; every thread must
// keep its own last-error text; every failure prints one whole line. Run
// under the thread and address sanitizers, this also checks the registry's
// locking and that failed loads release what they built.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <functional>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using corvel_test::last_error;
using corvel_test::load_model;
using corvel_test::model_path;

constexpr int THREADS = 8;
constexpr int LOADS_PER_THREAD = 125;  // 1000 loads in all
constexpr int SUCCESS_ONLY_THREAD = THREADS - 1;

struct Loaded {
    uint32_t id;
    size_t nodes;
};

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// One thread's share of the loads. Every failure has a text that no other
// thread produces (its own path or version code) or one the thread checks
// right away, so a text leaking in from another thread shows.
struct Worker {
    int index = 0;
    std::vector<Loaded> loaded;
    std::vector<std::string> failures;  // the last-error text after each failure
    std::string expected_last;          // the text this thread must see now

    void expect_last(const std::string& what) {
        const std::string text = last_error();
        EXPECT_EQ(text, expected_last) << "thread " << index << " after " << what;
    }

    void fail(const std::string& what, const std::function<ModelMetadata()>& load,
              const std::function<bool(const std::string&)>& is_own_text) {
        const ModelMetadata m = load();
        EXPECT_FALSE(m.success) << what;
        EXPECT_EQ(m.model_id, 0u) << what;
        const std::string text = last_error();
        EXPECT_TRUE(is_own_text(text)) << "thread " << index << " " << what << ": " << text;
        expected_last = text;
        failures.push_back(text);
    }

    void succeed(const char* library, size_t nodes) {
        const ModelMetadata m = load_model(library);
        ASSERT_TRUE(m.success) << library << ": " << last_error();
        // Registered and complete by the time the id is returned.
        EXPECT_EQ(osdi_model_num_nodes(m.model_id), nodes);
        loaded.push_back({m.model_id, nodes});
        expect_last(std::string("loading ") + library);
    }

    void run(int i) {
        const int kind = index == SUCCESS_ONLY_THREAD ? i % 2 : (i + index) % 5;
        const std::string tag = std::to_string(index) + "-" + std::to_string(i);
        switch (kind) {
            case 0:
                succeed("resistor", 2);
                break;
            case 1:
                succeed("diode", 3);
                break;
            case 2: {
                const std::string path = "/nonexistent-corvel-dir/lib" + tag + ".so";
                fail("missing file", [&] { return load_osdi_library(path.c_str(), 4); },
                     [&](const std::string& t) { return starts_with(t, "OSDI load error for '" + path + "': "); });
                break;
            }
            case 3: {
                const uint32_t version = 100000u * static_cast<uint32_t>(index + 1) + static_cast<uint32_t>(i);
                fail("bad version", [&] { return load_osdi_library(model_path("resistor").c_str(), version); },
                     [&](const std::string& t) { return t == "OSDI: unknown version " + std::to_string(version); });
                break;
            }
            default:
                if (i % 2 == 0) {
                    fail("binding", [] { return load_model("bad_no_eval"); },
                         [](const std::string& t) { return starts_with(t, "OSDI missing 'eval_0': "); });
                } else {
                    fail("binding", [] { return load_model("bad_null_access"); },
                         [](const std::string& t) { return t == "OSDI: access fn is null"; });
                }
                break;
        }
    }
};

TEST(ConcurrentLoading, MixedLoadsGiveDenseIdsAndPrivateErrors) {
    const ModelMetadata before = load_model("resistor");
    ASSERT_TRUE(before.success) << last_error();

    std::vector<Worker> workers(THREADS);
    std::latch start(THREADS);
    std::barrier all_loaded(THREADS);
    std::string printed;
    {
        corvel_test::StderrCapture err;
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            workers[t].index = t;
            threads.emplace_back([&, t] {
                Worker& w = workers[t];
                start.arrive_and_wait();
                for (int i = 0; i < LOADS_PER_THREAD; ++i) w.run(i);
                // Once every thread is done, each still sees its own text.
                all_loaded.arrive_and_wait();
                w.expect_last("all threads finished");
                if (t == SUCCESS_ONLY_THREAD) {
                    EXPECT_EQ(get_last_osdi_error(nullptr, 0), 0u);
                }
            });
        }
        for (std::thread& th : threads) th.join();
        printed = err.finish();
    }

    const ModelMetadata after = load_model("resistor");
    ASSERT_TRUE(after.success) << last_error();

    // Ids: distinct, and exactly the ones between the two loads around.
    std::map<uint32_t, size_t> nodes_by_id;
    std::vector<std::string> failures;
    for (const Worker& w : workers) {
        for (const Loaded& l : w.loaded) EXPECT_TRUE(nodes_by_id.emplace(l.id, l.nodes).second) << "id " << l.id;
        failures.insert(failures.end(), w.failures.begin(), w.failures.end());
    }
    const size_t successes = nodes_by_id.size();
    EXPECT_EQ(successes + failures.size(), size_t{THREADS} * LOADS_PER_THREAD);
    ASSERT_GT(successes, 0u);
    EXPECT_EQ(nodes_by_id.begin()->first, before.model_id + 1);
    EXPECT_EQ(nodes_by_id.rbegin()->first, before.model_id + successes);
    EXPECT_EQ(after.model_id, before.model_id + successes + 1);

    // Each id names the model its load asked for.
    for (const auto& [id, nodes] : nodes_by_id) EXPECT_EQ(osdi_model_num_nodes(id), nodes) << "id " << id;

    // Every failure printed its message as one whole line.
    std::vector<std::string> lines = corvel_test::split_lines(printed);
    std::sort(lines.begin(), lines.end());
    std::sort(failures.begin(), failures.end());
    EXPECT_EQ(lines, failures);
}

// Queries and reports of registered models run beside loads that insert new
// ones, and always see the finished record.
TEST(ConcurrentLoading, QueriesAndReportsBesideLoads) {
    const ModelMetadata diode = load_model("diode");
    ASSERT_TRUE(diode.success) << last_error();
    constexpr int LOADERS = 4;
    constexpr int READERS = 3;
    std::atomic<int> loaders_left = LOADERS;
    std::atomic<uint32_t> newest = diode.model_id;
    std::latch start(LOADERS + READERS);

    corvel_test::StdoutCapture out;
    corvel_test::StderrCapture err;
    std::vector<std::thread> threads;
    for (int t = 0; t < LOADERS; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < 50; ++i) {
                const ModelMetadata m = load_model(i % 3 == 0 ? "bad_null_access" : "diode");
                if (m.success) {
                    uint32_t seen = newest.load();
                    while (seen < m.model_id && !newest.compare_exchange_weak(seen, m.model_id)) {
                    }
                }
            }
            --loaders_left;
        });
    }
    for (int r = 0; r < READERS; ++r) {
        threads.emplace_back([&, r] {
            start.arrive_and_wait();
            // Bounded, and yielding: a reader-preferring lock may otherwise
            // keep the loaders waiting for as long as readers keep coming.
            for (int round = 1; round <= 400 && loaders_left.load() > 0; ++round) {
                const uint32_t id = round % 2 == 0 ? diode.model_id : newest.load();
                EXPECT_EQ(osdi_model_num_nodes(id), 3u);
                EXPECT_EQ(get_resist_jac_pairs_len(id), 7u);
                EXPECT_EQ(get_react_jac_pairs_len(id), 4u);
                uint32_t pair[2] = {0, 0};
                get_collapsible_pairs_ffi(id, pair);
                EXPECT_EQ(pair[0], 0u);
                EXPECT_EQ(pair[1], 2u);
                if (round % 16 == r) dump_model_info(id);
                std::this_thread::yield();
            }
        });
    }
    for (std::thread& th : threads) th.join();
    out.finish();
    err.finish();
}

}  // namespace

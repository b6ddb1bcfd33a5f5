// Lockstep LU solves from many threads at once, on the pool and off it, while
// the plan is freed: each solve either finishes with the right numbers
// (every thread and pool worker has its own scratch) or is refused as
// naming a freed plan; none reads a plan that is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "linalg/lockstep_registry.h"

namespace {

// The tridiagonal matrix 4 on the diagonal, -1 beside it, of n unknowns.
struct Tridiagonal {
    size_t n;
    std::vector<int64_t> rows, cols, order;
    explicit Tridiagonal(size_t size) : n(size) {
        for (size_t i = 0; i < n; ++i) {
            for (size_t j = (i ? i - 1 : 0); j <= i + 1 && j < n; ++j) {
                rows.push_back(static_cast<int64_t>(i));
                cols.push_back(static_cast<int64_t>(j));
            }
            order.push_back(static_cast<int64_t>(i));
        }
    }
    // Matrix m scaled by (1 + m): its solution for b = A 1 is all ones.
    void fill(size_t count, std::vector<double>& values, std::vector<double>& rhs) const {
        values.clear();
        rhs.clear();
        for (size_t m = 0; m < count; ++m) {
            const double scale = 1.0 + double(m);
            for (size_t e = 0; e < rows.size(); ++e) values.push_back(scale * (rows[e] == cols[e] ? 4.0 : -1.0));
            for (size_t i = 0; i < n; ++i) rhs.push_back(scale * (4.0 - (i > 0) - (i + 1 < n)));
        }
    }
};

TEST(ConcurrentLockstep, SolvesFinishOrAreRefusedWhileThePlanIsFreed) {
    const Tridiagonal matrix(40);
    uint64_t plan = 0;
    ASSERT_TRUE(corvel::create_lockstep_plan(matrix.n, matrix.rows.size(), matrix.rows.data(), matrix.cols.data(),
                                             matrix.order.data(), matrix.order.data(), plan)
                    .ok());
    // A solve that starts after the removal returned must be refused; one
    // refused must leave its solutions untouched.
    std::atomic<bool> removed{false};
    std::atomic<int> solved{0}, refused{0}, wrong{0}, solved_after_removal{0}, written_when_refused{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const size_t count = t % 2 ? 64 : 5;  // 64: split over the pool; 5: on this thread
            std::vector<double> values, rhs, x(count * matrix.n);
            matrix.fill(count, values, rhs);
            for (int round = 0; round < 200; ++round) {
                std::fill(x.begin(), x.end(), -7.0);
                const bool after_removal = removed.load();
                const corvel::Status status = corvel::solve_with_lockstep_plan(
                    plan, count, matrix.n, matrix.rows.size(), values.data(), rhs.data(), x.data(), t == 3);
                if (!status.ok()) {
                    refused += status.message.find("unknown or freed") != std::string::npos ? 1 : 0;
                    wrong += status.message.find("unknown or freed") == std::string::npos ? 1 : 0;
                    for (double v : x) written_when_refused += v != -7.0 ? 1 : 0;
                    continue;
                }
                ++solved;
                solved_after_removal += after_removal ? 1 : 0;
                for (double v : x) wrong += std::abs(v - 1.0) > 1e-12 ? 1 : 0;
            }
        });
    }
    while (solved.load() < 100) std::this_thread::yield();
    EXPECT_TRUE(corvel::remove_lockstep_plan(plan));
    removed = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0) << "every finished solve right, every refusal for the freed plan";
    EXPECT_EQ(written_when_refused.load(), 0);
    EXPECT_EQ(solved_after_removal.load(), 0);
    EXPECT_GE(solved.load(), 100);
    EXPECT_EQ(solved.load() + refused.load(), 800);
    EXPECT_FALSE(corvel::remove_lockstep_plan(plan));
}

}  // namespace

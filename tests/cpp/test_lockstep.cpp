// The lockstep LU: plans of a pattern and pivot order, and solves of many
// matrices with one plan, against a dense solve of each matrix; the plans a
// pattern or order cannot have are refused, and the C entry points refuse
// calls that do not fit their plan without writing anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "corvel.h"
#include "linalg/lockstep_plan.h"
#include "linalg/lockstep_registry.h"
#include "linalg/lockstep_solve.h"

namespace {

// A sparse n x n pattern holding every pivot (pivot_rows[k], pivot_cols[k])
// and about density * n * n other entries, some of them given twice.
struct Pattern {
    size_t n = 0;
    std::vector<int64_t> rows, cols, pivot_rows, pivot_cols;
};

Pattern random_pattern(size_t n, double density, bool off_diagonal, unsigned seed) {
    std::mt19937 rng(seed);
    Pattern p;
    p.n = n;
    p.pivot_rows.resize(n);
    std::iota(p.pivot_rows.begin(), p.pivot_rows.end(), 0);
    std::shuffle(p.pivot_rows.begin(), p.pivot_rows.end(), rng);
    p.pivot_cols = p.pivot_rows;
    if (off_diagonal) std::shuffle(p.pivot_cols.begin(), p.pivot_cols.end(), rng);
    for (size_t k = 0; k < n; ++k) {
        p.rows.push_back(p.pivot_rows[k]);
        p.cols.push_back(p.pivot_cols[k]);
    }
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) {
            if (unit(rng) >= density) continue;
            p.rows.push_back(static_cast<int64_t>(i));
            p.cols.push_back(static_cast<int64_t>(j));
            if (unit(rng) < 0.1) {  // given twice: the two values add up
                p.rows.push_back(static_cast<int64_t>(i));
                p.cols.push_back(static_cast<int64_t>(j));
            }
        }
    }
    return p;
}

// Values of `count` matrices on the pattern, the pivots strong enough that
// the fixed order needs no pivot search.
std::vector<double> random_values(const Pattern& p, size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal;
    std::vector<double> values(count * p.rows.size());
    for (size_t m = 0; m < count; ++m) {
        for (size_t e = 0; e < p.rows.size(); ++e) {
            values[m * p.rows.size() + e] = normal(rng) + (e < p.n ? 2.0 * std::sqrt(double(p.n)) + 4.0 : 0.0);
        }
    }
    return values;
}

// x = A^-1 b (or A^-T b) by dense Gaussian elimination with partial pivoting.
std::vector<double> dense_solve(const Pattern& p, const double* values, const double* b, bool transposed) {
    const size_t n = p.n;
    std::vector<double> a(n * n, 0.0), x(b, b + n);
    for (size_t e = 0; e < p.rows.size(); ++e) {
        const size_t i = p.rows[e], j = p.cols[e];
        (transposed ? a[j * n + i] : a[i * n + j]) += values[e];
    }
    for (size_t k = 0; k < n; ++k) {
        size_t best = k;
        for (size_t i = k + 1; i < n; ++i) {
            if (std::abs(a[i * n + k]) > std::abs(a[best * n + k])) best = i;
        }
        for (size_t j = 0; j < n; ++j) std::swap(a[k * n + j], a[best * n + j]);
        std::swap(x[k], x[best]);
        for (size_t i = k + 1; i < n; ++i) {
            const double f = a[i * n + k] / a[k * n + k];
            for (size_t j = k; j < n; ++j) a[i * n + j] -= f * a[k * n + j];
            x[i] -= f * x[k];
        }
    }
    for (size_t k = n; k-- > 0;) {
        for (size_t j = k + 1; j < n; ++j) x[k] -= a[k * n + j] * x[j];
        x[k] /= a[k * n + k];
    }
    return x;
}

corvel::LockstepPlan plan_of(const Pattern& p) {
    corvel::LockstepPlan plan;
    const corvel::Status status = corvel::build_lockstep_plan(
        p.n, p.rows.size(), p.rows.data(), p.cols.data(), p.pivot_rows.data(), p.pivot_cols.data(), plan);
    EXPECT_TRUE(status.ok()) << status.message;
    return plan;
}

struct SolveCase {
    const char* name;
    size_t n;
    double density;
    bool off_diagonal;
    size_t count;  // matrices: blocks of several, and a block left part-filled
};

class LockstepSolveTest : public testing::TestWithParam<SolveCase> {};

TEST_P(LockstepSolveTest, EveryMatrixMatchesItsDenseSolve) {
    const SolveCase& c = GetParam();
    const Pattern p = random_pattern(c.n, c.density, c.off_diagonal, 7);
    const corvel::LockstepPlan plan = plan_of(p);
    EXPECT_GE(plan.num_entries, std::min(p.rows.size(), c.n * c.n) / 2);
    const std::vector<double> values = random_values(p, c.count, 11);
    std::vector<double> rhs(c.count * c.n);
    std::mt19937 rng(3);
    std::normal_distribution<double> normal;
    for (double& v : rhs) v = normal(rng);
    for (bool transposed : {false, true}) {
        std::vector<double> x(c.count * c.n, NAN);
        ASSERT_TRUE(corvel::lockstep_solve(plan, c.count, values.data(), rhs.data(), x.data(), transposed).ok());
        for (size_t m = 0; m < c.count; ++m) {
            const std::vector<double> expected =
                dense_solve(p, values.data() + m * p.rows.size(), rhs.data() + m * c.n, transposed);
            for (size_t k = 0; k < c.n; ++k) {
                EXPECT_NEAR(x[m * c.n + k], expected[k], 1e-10 * (1.0 + std::abs(expected[k])))
                    << "matrix " << m << ", unknown " << k << (transposed ? ", transposed" : "");
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, LockstepSolveTest,
    testing::Values(SolveCase{"one_unknown", 1, 0.0, false, 3},
                    SolveCase{"diagonal_pivots", 12, 0.2, false, 9},
                    SolveCase{"off_diagonal_pivots", 30, 0.1, true, 13},
                    SolveCase{"dense", 8, 1.0, true, 4}),
    [](const testing::TestParamInfo<SolveCase>& info) { return std::string(info.param.name); });

TEST(LockstepSolve, AZeroPivotSpoilsOnlyItsOwnMatrix) {
    // [[a, 1], [1, 1]] with a = 0 in matrix 2: its first pivot is zero.
    const Pattern p{2, {0, 0, 1, 1}, {0, 1, 0, 1}, {0, 1}, {0, 1}};
    const corvel::LockstepPlan plan = plan_of(p);
    std::vector<double> values, rhs;
    for (size_t m = 0; m < 6; ++m) {
        values.insert(values.end(), {m == 2 ? 0.0 : 2.0 + double(m), 1.0, 1.0, 1.0});
        rhs.insert(rhs.end(), {1.0, 2.0});
    }
    std::vector<double> x(12, NAN);
    ASSERT_TRUE(corvel::lockstep_solve(plan, 6, values.data(), rhs.data(), x.data(), false).ok());
    for (size_t m = 0; m < 6; ++m) {
        if (m == 2) {
            EXPECT_FALSE(std::isfinite(x[2 * m]) && std::isfinite(x[2 * m + 1]));
            continue;
        }
        const double a = 2.0 + double(m);  // x0 = -1 / (a - 1), x1 = 2 - x0
        EXPECT_DOUBLE_EQ(x[2 * m], -1.0 / (a - 1.0));
        EXPECT_DOUBLE_EQ(x[2 * m + 1], 2.0 - x[2 * m]);
    }
}

TEST(LockstepPlan, FillIsPlannedOnceAndCounted) {
    // An arrow pointing up-left: eliminating the full first row and column
    // first fills the whole matrix; pivoting on it last fills nothing.
    const size_t n = 5;
    Pattern p{n, {}, {}, {}, {}};
    for (int64_t i = 0; i < int64_t(n); ++i) {
        for (int64_t j = 0; j < int64_t(n); ++j) {
            if (i == 0 || j == 0 || i == j) {
                p.rows.push_back(i);
                p.cols.push_back(j);
            }
        }
    }
    p.pivot_rows = p.pivot_cols = {0, 1, 2, 3, 4};
    EXPECT_EQ(plan_of(p).num_entries, n * n);
    p.pivot_rows = p.pivot_cols = {1, 2, 3, 4, 0};
    EXPECT_EQ(plan_of(p).num_entries, p.rows.size());
}

struct PlanRefusal {
    const char* name;
    Pattern pattern;
    const char* message;
};

class LockstepPlanRefusalTest : public testing::TestWithParam<PlanRefusal> {};

TEST_P(LockstepPlanRefusalTest, NamesWhatIsWrong) {
    const Pattern& p = GetParam().pattern;
    corvel::LockstepPlan plan;
    plan.size = 99;
    const corvel::Status status = corvel::build_lockstep_plan(
        p.n, p.rows.size(), p.rows.data(), p.cols.data(), p.pivot_rows.data(), p.pivot_cols.data(), plan);
    EXPECT_EQ(status.code, corvel::StatusCode::kInvalidArgument);
    EXPECT_NE(status.message.find(GetParam().message), std::string::npos) << status.message;
    EXPECT_EQ(plan.size, 99u) << "nothing written";
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, LockstepPlanRefusalTest,
    testing::Values(
        PlanRefusal{"row_outside", {2, {0, 2}, {0, 1}, {0, 1}, {0, 1}}, "lies outside the 2 x 2 matrix"},
        PlanRefusal{"negative_column", {2, {0, 1}, {0, -1}, {0, 1}, {0, 1}}, "pattern entry 1 (1, -1)"},
        PlanRefusal{"pivot_repeated", {2, {0, 1}, {0, 1}, {0, 0}, {0, 1}}, "permutation of 0..2 - 1"},
        PlanRefusal{"pivot_outside", {2, {0, 1}, {0, 1}, {0, 1}, {0, 2}}, "permutation"},
        PlanRefusal{"zero_pivot", {2, {0, 1, 1}, {1, 0, 1}, {0, 1}, {0, 1}}, "structurally zero pivot at step 0"}),
    [](const testing::TestParamInfo<PlanRefusal>& info) { return std::string(info.param.name); });

TEST(LockstepPlan, RefusesNullArrays) {
    corvel::LockstepPlan plan;
    const int64_t order[] = {0};
    EXPECT_FALSE(corvel::build_lockstep_plan(1, 1, nullptr, order, order, order, plan).ok());
    EXPECT_FALSE(corvel::build_lockstep_plan(1, 1, order, order, nullptr, order, plan).ok());
    EXPECT_TRUE(corvel::build_lockstep_plan(0, 0, nullptr, nullptr, nullptr, nullptr, plan).ok());
}

TEST(LockstepC, SolvesAndRefusesCallsThatDoNotFitThePlan) {
    const int64_t rows[] = {0, 1, 1}, cols[] = {0, 0, 1}, order[] = {0, 1};
    const uint64_t plan = corvel_lockstep_plan(2, 3, rows, cols, order, order);
    ASSERT_NE(plan, 0u);
    EXPECT_EQ(corvel_lockstep_num_entries(plan), 3u);
    const double values[] = {2.0, 1.0, 4.0}, rhs[] = {2.0, 9.0};  // x0 = 1, x1 = 2
    double x[2] = {NAN, NAN};
    EXPECT_EQ(corvel_lockstep_solve(plan, 1, 2, 3, values, rhs, x, false), 1u);
    EXPECT_DOUBLE_EQ(x[0], 1.0);
    EXPECT_DOUBLE_EQ(x[1], 2.0);

    double untouched[2] = {-7.0, -7.0};
    EXPECT_EQ(corvel_lockstep_solve(plan, 1, 3, 3, values, rhs, untouched, false), 0u);  // another size
    EXPECT_EQ(corvel_lockstep_solve(plan, 1, 2, 4, values, rhs, untouched, false), 0u);  // another nnz
    EXPECT_EQ(corvel_lockstep_solve(plan, 1, 2, 3, values, nullptr, untouched, false), 0u);
    EXPECT_EQ(corvel_lockstep_solve(plan, SIZE_MAX / 2, 2, 3, values, rhs, untouched, false), 0u);
    EXPECT_EQ(corvel_lockstep_solve(plan, 0, 2, 3, nullptr, nullptr, nullptr, false), 0u);  // nothing to solve
    EXPECT_EQ(untouched[0], -7.0);
    EXPECT_EQ(untouched[1], -7.0);

    corvel_lockstep_free(plan);
    EXPECT_EQ(corvel_lockstep_num_entries(plan), 0u);
    EXPECT_EQ(corvel_lockstep_solve(plan, 1, 2, 3, values, rhs, untouched, false), 0u);
    EXPECT_EQ(corvel_lockstep_plan(2, 3, rows, cols, order, cols), 0u);  // (0, 0) is no permutation
}

}  // namespace

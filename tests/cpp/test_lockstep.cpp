// The lockstep LU: plans of a pattern and pivot order, and solves of many
// matrices with one plan, against a dense solve of each matrix; the plans a
// pattern or order cannot have are refused, and the C entry points refuse
// calls that do not fit their plan without writing anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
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
    // The first n entries of rows and cols are the pivots when random_pattern built the pattern,
    // in pivot order; random_values relies on that. Patterns written out by hand in the tests
    // below may list their entries in another order.
    std::vector<int64_t> rows, cols, pivot_rows, pivot_cols;
};

// The same seed gives the same pattern again, so a failing case can be repeated. The diagonal
// positions are not skipped in the random pass, so a pivot can be listed a second time there too.
Pattern random_pattern(size_t n, double density, bool off_diagonal, unsigned seed) {
    std::mt19937 rng(seed);
    Pattern p;
    p.n = n;
    p.pivot_rows.resize(n);
    std::iota(p.pivot_rows.begin(), p.pivot_rows.end(), 0);
    std::shuffle(p.pivot_rows.begin(), p.pivot_rows.end(), rng);
    p.pivot_cols = p.pivot_rows;
    // Without this shuffle the columns keep the order of the rows, which puts each pivot (k-th
    // row, k-th column) on the diagonal.
    if (off_diagonal) std::shuffle(p.pivot_cols.begin(), p.pivot_cols.end(), rng);
    for (size_t k = 0; k < n; ++k) {
        p.rows.push_back(p.pivot_rows[k]);
        p.cols.push_back(p.pivot_cols[k]);
    }
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) {
            // unit draws from [0, 1), so density 0.0 drops each candidate and leaves only the
            // pivots, while density 1.0 keeps each one and gives a full matrix.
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

using Complex = std::complex<double>;

// Real or complex normal deviates.
template <class T>
T normal_number(std::mt19937& rng) {
    std::normal_distribution<double> normal;
    if constexpr (std::is_same_v<T, Complex>) {
        const double re = normal(rng);
        return {re, normal(rng)};
    } else {
        return normal(rng);
    }
}

// Values of `count` matrices on the pattern, the pivots strong enough that
// the fixed order needs no pivot search.
template <class T = double>
std::vector<T> random_values(const Pattern& p, size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<T> values(count * p.rows.size());
    for (size_t m = 0; m < count; ++m) {
        for (size_t e = 0; e < p.rows.size(); ++e) {
            // Values lie matrix after matrix, entry e of matrix m at m * nnz + e. The first n
            // entries are raised by an amount that grows with sqrt(n), as the sum of a row of
            // random numbers does: about 10.9 for n = 12 and 15.0 for n = 30. For complex numbers
            // only the real part is raised.
            values[m * p.rows.size() + e] =
                normal_number<T>(rng) + (e < p.n ? 2.0 * std::sqrt(double(p.n)) + 4.0 : 0.0);
        }
    }
    return values;
}

// x = A^-1 b (or A^-T b) by dense Gaussian elimination with partial pivoting.
template <class T>
std::vector<T> dense_solve(const Pattern& p, const T* values, const T* b, bool transposed) {
    const size_t n = p.n;
    // The matrix is stored row by row and starts at zero, so the += below adds up entries given
    // twice. x starts as a copy of b and is turned into the solution in place.
    std::vector<T> a(n * n, 0.0), x(b, b + n);
    for (size_t e = 0; e < p.rows.size(); ++e) {
        const size_t i = p.rows[e], j = p.cols[e];
        (transposed ? a[j * n + i] : a[i * n + j]) += values[e];
    }
    for (size_t k = 0; k < n; ++k) {
        // The largest remaining entry of column k becomes the pivot. This search makes the
        // reference independent of the pivot order under test.
        size_t best = k;
        for (size_t i = k + 1; i < n; ++i) {
            if (std::abs(a[i * n + k]) > std::abs(a[best * n + k])) best = i;
        }
        for (size_t j = 0; j < n; ++j) std::swap(a[k * n + j], a[best * n + j]);
        std::swap(x[k], x[best]);
        for (size_t i = k + 1; i < n; ++i) {
            // The factor must be taken before the inner loop, which starts at j = k and so
            // overwrites a[i * n + k] itself.
            const T f = a[i * n + k] / a[k * n + k];
            for (size_t j = k; j < n; ++j) a[i * n + j] -= f * a[k * n + j];
            x[i] -= f * x[k];
        }
    }
    // Back substitution from the last unknown up. The test k-- > 0 compares before decrementing,
    // so the body sees n - 1 down to 0 and the unsigned index is not used after it wraps.
    for (size_t k = n; k-- > 0;) {
        for (size_t j = k + 1; j < n; ++j) x[k] -= a[k * n + j] * x[j];
        x[k] /= a[k * n + k];
    }
    return x;
}

corvel::LockstepPlan plan_of(const Pattern& p) {
    corvel::LockstepPlan plan;
    // A non-fatal check, because ASSERT macros need a function that returns void. After a refusal
    // the caller goes on with whatever plan holds, and the test is already marked as failed.
    const corvel::Status status = corvel::build_lockstep_plan(
        p.n, p.rows.size(), p.rows.data(), p.cols.data(), p.pivot_rows.data(), p.pivot_cols.data(), plan);
    EXPECT_TRUE(status.ok()) << status.message;
    return plan;
}

// The entries of L and U, fill included, by a dense symbolic elimination of
// the pattern in its pivot order.
size_t dense_fill(const Pattern& p) {
    const size_t n = p.n;
    // These map a row or column to the step that eliminates it, so that in the permuted matrix s
    // the pivot of step k sits at (k, k). Both pivot lists must be permutations, or some steps
    // would stay at 0.
    std::vector<size_t> step_of_row(n), step_of_col(n);
    for (size_t k = 0; k < n; ++k) {
        step_of_row[p.pivot_rows[k]] = k;
        step_of_col[p.pivot_cols[k]] = k;
    }
    std::vector<char> s(n * n, 0);
    // Setting a flag instead of counting makes a position given twice count once, as it takes one
    // place in the factors.
    for (size_t e = 0; e < p.rows.size(); ++e) s[step_of_row[p.rows[e]] * n + step_of_col[p.cols[e]]] = 1;
    for (size_t k = 0; k < n; ++k) {
        for (size_t i = k + 1; i < n; ++i) {
            if (!s[i * n + k]) continue;
            // Row i takes over each nonzero of row k to the right of the pivot. Rows changed here
            // are read again at later steps, so fill that causes further fill is included.
            for (size_t j = k + 1; j < n; ++j) s[i * n + j] |= s[k * n + j];
        }
    }
    return static_cast<size_t>(std::count(s.begin(), s.end(), 1));
}

struct SolveCase {
    const char* name;
    size_t n;
    double density;
    bool off_diagonal;
    size_t count;  // matrices: blocks of several, and a block left part-filled
};

// Each pattern through both kernels, with real and with complex numbers.
using SolveParam = std::tuple<SolveCase, corvel::LockstepKernel, bool>;

class LockstepSolveTest : public testing::TestWithParam<SolveParam> {
protected:
    void SetUp() override {
        // A kernel this machine cannot run is skipped rather than failed.
        if (!corvel::use_lockstep_kernel(std::get<1>(GetParam()))) GTEST_SKIP() << "no AVX2 kernel here";
    }
    // The kernel choice outlives the test object, so it is put back for tests that run later in
    // this process. GoogleTest calls TearDown even when SetUp skipped.
    void TearDown() override { corvel::use_lockstep_kernel(corvel::LockstepKernel::kBest); }

    template <class T>
    void solve_and_compare(const SolveCase& c) {
        const Pattern p = random_pattern(c.n, c.density, c.off_diagonal, 7);
        const corvel::LockstepPlan plan = plan_of(p);
        // Compares the plan's size with a count found independently, so missing or surplus fill
        // shows up even where the solutions would still agree.
        EXPECT_EQ(plan.num_entries, dense_fill(p));
        const std::vector<T> values = random_values<T>(p, c.count, 11);
        std::vector<T> rhs(c.count * c.n);
        std::mt19937 rng(3);
        for (T& v : rhs) v = normal_number<T>(rng);
        constexpr bool kComplex = std::is_same_v<T, Complex>;
        for (bool transposed : {false, true}) {
            // Prefilled with NaN so that an unknown the solver leaves unwritten fails below: a
            // comparison with NaN is false.
            std::vector<T> x(c.count * c.n, T(NAN));
            // std::complex<double> is laid out as two doubles, real part then imaginary part,
            // which is what makes these casts valid. The count stays in matrices; kComplex tells
            // the solver that each number takes two doubles.
            ASSERT_TRUE(corvel::lockstep_solve(plan, c.count, reinterpret_cast<const double*>(values.data()),
                                               reinterpret_cast<const double*>(rhs.data()),
                                               reinterpret_cast<double*>(x.data()), transposed, kComplex)
                            .ok());
            for (size_t m = 0; m < c.count; ++m) {
                const std::vector<T> expected =
                    dense_solve(p, values.data() + m * p.rows.size(), rhs.data() + m * c.n, transposed);
                for (size_t k = 0; k < c.n; ++k) {
                    // The bound is absolute near zero and relative for large values: 1e-10 for an
                    // expected 0, about 1e-8 for an expected 100.
                    EXPECT_LE(std::abs(x[m * c.n + k] - expected[k]), 1e-10 * (1.0 + std::abs(expected[k])))
                        << "matrix " << m << ", unknown " << k << (transposed ? ", transposed" : "");
                }
            }
        }
    }
};

TEST_P(LockstepSolveTest, EveryMatrixMatchesItsDenseSolve) {
    const auto& [c, kernel, complex_numbers] = GetParam();
    if (complex_numbers) {
        solve_and_compare<Complex>(c);
    } else {
        solve_and_compare<double>(c);
    }
}

// Four patterns, two kernels and two number types give 16 tests.
INSTANTIATE_TEST_SUITE_P(
    Patterns, LockstepSolveTest,
    testing::Combine(testing::Values(SolveCase{"one_unknown", 1, 0.0, false, 3},
                                     SolveCase{"diagonal_pivots", 12, 0.2, false, 9},
                                     SolveCase{"off_diagonal_pivots", 30, 0.1, true, 13},
                                     SolveCase{"dense", 8, 1.0, true, 4}),
                     testing::Values(corvel::LockstepKernel::kBaseline, corvel::LockstepKernel::kAvx2),
                     testing::Bool()),
    [](const testing::TestParamInfo<SolveParam>& info) {
        // Builds names such as dense_avx2_complex. GoogleTest needs them unique within the suite,
        // so each of the three parameters adds its own part.
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == corvel::LockstepKernel::kAvx2 ? "_avx2" : "_baseline") +
               (std::get<2>(info.param) ? "_complex" : "_real");
    });

TEST(LockstepSolve, AThreadsScratchShrinksWhenTheLargerPlanGoes) {
    // Tridiagonal patterns; scratch_bytes() is this thread's (a call of one
    // matrix runs on the calling thread).
    auto create = [](size_t n) {
        Pattern p{n, {}, {}, {}, {}};
        for (size_t i = 0; i < n; ++i) {
            // Columns i - 1 to i + 1, cut off at the edges. Row 0 starts at 0 because i - 1 would
            // wrap around in size_t. A matrix of size n gets 3n - 2 entries, 28 for n = 10.
            for (size_t j = (i ? i - 1 : 0); j <= i + 1 && j < n; ++j) {
                p.rows.push_back(int64_t(i));
                p.cols.push_back(int64_t(j));
            }
            p.pivot_rows.push_back(int64_t(i));
        }
        p.pivot_cols = p.pivot_rows;
        uint64_t id = 0;
        EXPECT_TRUE(corvel::create_lockstep_plan(n, p.rows.size(), p.rows.data(), p.cols.data(),
                                                 p.pivot_rows.data(), p.pivot_cols.data(), id)
                        .ok());
        // The pattern travels with the id because a solve must pass the same n and number of
        // entries as the plan.
        return std::pair{p, id};
    };
    auto solve = [](const std::pair<Pattern, uint64_t>& plan) {
        const Pattern& p = plan.first;
        // The solution is not compared with anything; this test looks only at the status and at
        // the scratch sizes.
        const std::vector<double> values = random_values(p, 1, 1), rhs(p.n, 1.0);
        std::vector<double> x(p.n);
        EXPECT_TRUE(corvel::solve_with_lockstep_plan(plan.second, 1, p.n, p.rows.size(), values.data(), rhs.data(),
                                                     x.data(), false)
                        .ok());
    };
    const auto big = create(20000), small = create(10);
    solve(big);
    const size_t big_scratch = corvel::lockstep_thread_scratch_bytes();
    // Makes sure the sizes differ enough for the checks below to mean something: scratch grown for
    // the large plan exceeds what the small one needs.
    EXPECT_GT(big_scratch, corvel::lockstep_scratch_need(*corvel::lookup_lockstep_plan(small.second)));
    solve(small);
    EXPECT_EQ(corvel::lockstep_thread_scratch_bytes(), big_scratch) << "kept while the larger plan lives";
    EXPECT_TRUE(corvel::remove_lockstep_plan(big.second));
    // Released at once, this thread's and every idle thread's: none needs to solve again.
    EXPECT_LT(corvel::lockstep_scratch_bytes(), big_scratch);
    EXPECT_LE(corvel::lockstep_thread_scratch_bytes(), corvel::lockstep_scratch_need(*corvel::lookup_lockstep_plan(small.second)));
    // Solving again after the release must get scratch back, and only as much as the remaining
    // plan needs.
    solve(small);
    EXPECT_GT(corvel::lockstep_thread_scratch_bytes(), 0u);
    EXPECT_LE(corvel::lockstep_thread_scratch_bytes(), corvel::lockstep_scratch_need(*corvel::lookup_lockstep_plan(small.second)));
    EXPECT_TRUE(corvel::remove_lockstep_plan(small.second));
}

TEST(LockstepSolve, AZeroPivotSpoilsOnlyItsOwnMatrix) {
    // [[a, 1], [1, 1]] with a = 0 in matrix 2: its first pivot is zero.
    const Pattern p{2, {0, 0, 1, 1}, {0, 1, 0, 1}, {0, 1}, {0, 1}};
    const corvel::LockstepPlan plan = plan_of(p);
    std::vector<double> values, rhs;
    for (size_t m = 0; m < 6; ++m) {
        // The first entry a is 2, 3, 0, 5, 6, 7 for matrices 0 to 5. None is 1, which would make
        // the matrix singular.
        values.insert(values.end(), {m == 2 ? 0.0 : 2.0 + double(m), 1.0, 1.0, 1.0});
        rhs.insert(rhs.end(), {1.0, 2.0});
    }
    std::vector<double> x(12, NAN);
    // The call still reports ok with a zero pivot in one matrix; the trouble shows only in that
    // matrix's numbers.
    ASSERT_TRUE(corvel::lockstep_solve(plan, 6, values.data(), rhs.data(), x.data(), false).ok());
    for (size_t m = 0; m < 6; ++m) {
        if (m == 2) {
            // Passes when at least one of the two unknowns is infinite or NaN; which one is left
            // open.
            EXPECT_FALSE(std::isfinite(x[2 * m]) && std::isfinite(x[2 * m + 1]));
            continue;
        }
        // Subtracting the second equation, x0 + x1 = 2, from a x0 + x1 = 1 gives (a - 1) x0 = -1.
        // For matrix 0, a = 2 gives x0 = -1 and x1 = 3.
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
            // Five entries in row 0, four more in column 0 and four more on the diagonal make 13.
            if (i == 0 || j == 0 || i == j) {
                p.rows.push_back(i);
                p.cols.push_back(j);
            }
        }
    }
    // Step 0 copies the full row 0 into rows 1 to 4, so the 12 empty positions fill and 13 entries
    // become 25.
    p.pivot_rows = p.pivot_cols = {0, 1, 2, 3, 4};
    EXPECT_EQ(plan_of(p).num_entries, n * n);
    // Each of the first four pivots shares its row and column only with index 0, so its update
    // lands on (0, 0), which is already present, and the count stays 13.
    p.pivot_rows = p.pivot_cols = {1, 2, 3, 4, 0};
    EXPECT_EQ(plan_of(p).num_entries, p.rows.size());
}

struct PlanRefusal {
    const char* name;
    Pattern pattern;
    // Only a part of the expected message; the test searches for it, so the rest of the wording
    // may change.
    const char* message;
};

class LockstepPlanRefusalTest : public testing::TestWithParam<PlanRefusal> {};

TEST_P(LockstepPlanRefusalTest, NamesWhatIsWrong) {
    const Pattern& p = GetParam().pattern;
    corvel::LockstepPlan plan;
    // A marker that no pattern here has as its size, to show that a refused build leaves the
    // caller's plan alone.
    plan.size = 99;
    const corvel::Status status = corvel::build_lockstep_plan(
        p.n, p.rows.size(), p.rows.data(), p.cols.data(), p.pivot_rows.data(), p.pivot_cols.data(), plan);
    EXPECT_EQ(status.code, corvel::StatusCode::kInvalidArgument);
    EXPECT_NE(status.message.find(GetParam().message), std::string::npos) << status.message;
    EXPECT_EQ(plan.size, 99u) << "nothing written";
}

// Each pattern breaks one rule. In zero_pivot, (0, 0) is absent and step 0 has no earlier step
// whose fill could supply it. In empty_row and empty_column a pivot is absent as well, yet the
// message must name the empty row or column, the more direct cause.
INSTANTIATE_TEST_SUITE_P(
    Refusals, LockstepPlanRefusalTest,
    testing::Values(
        PlanRefusal{"row_outside", {2, {0, 2}, {0, 1}, {0, 1}, {0, 1}}, "lies outside the 2 x 2 matrix"},
        PlanRefusal{"negative_column", {2, {0, 1}, {0, -1}, {0, 1}, {0, 1}}, "pattern entry 1 (1, -1)"},
        PlanRefusal{"pivot_repeated", {2, {0, 1}, {0, 1}, {0, 0}, {0, 1}}, "permutation of 0..2 - 1"},
        PlanRefusal{"pivot_outside", {2, {0, 1}, {0, 1}, {0, 1}, {0, 2}}, "permutation"},
        PlanRefusal{"zero_pivot", {2, {0, 1, 1}, {1, 0, 1}, {0, 1}, {0, 1}}, "structurally zero pivot at step 0"},
        PlanRefusal{"empty_row", {3, {0, 0, 2}, {0, 1, 2}, {0, 1, 2}, {0, 1, 2}}, "row 1 of the pattern is empty"},
        PlanRefusal{"empty_column", {3, {0, 1, 2}, {0, 0, 2}, {0, 1, 2}, {0, 1, 2}}, "column 1 of the pattern is empty"}),
    [](const testing::TestParamInfo<PlanRefusal>& info) { return std::string(info.param.name); });

TEST(LockstepPlan, RefusesNullArrays) {
    corvel::LockstepPlan plan;
    // One array serves for rows, columns and both pivot lists, since a 1 x 1 matrix has only index
    // 0 in each. Each call below then differs from a valid one by a single null.
    const int64_t order[] = {0};
    EXPECT_FALSE(corvel::build_lockstep_plan(1, 1, nullptr, order, order, order, plan).ok());
    EXPECT_FALSE(corvel::build_lockstep_plan(1, 1, order, order, nullptr, order, plan).ok());
    // With no unknowns and no entries there is nothing to read, so null arrays are accepted.
    EXPECT_TRUE(corvel::build_lockstep_plan(0, 0, nullptr, nullptr, nullptr, nullptr, plan).ok());
}

TEST(LockstepC, SolvesAndRefusesCallsThatDoNotFitThePlan) {
    // The matrix is [[2, 0], [1, 4]] once the values below are filled in. It is lower triangular,
    // so elimination adds no fill and the plan keeps 3 entries.
    const int64_t rows[] = {0, 1, 1}, cols[] = {0, 0, 1}, order[] = {0, 1};
    const uint64_t plan = corvel_lockstep_plan(2, 3, rows, cols, order, order);
    ASSERT_NE(plan, 0u);
    EXPECT_EQ(corvel_lockstep_num_entries(plan), 3u);
    const double values[] = {2.0, 1.0, 4.0}, rhs[] = {2.0, 9.0};  // x0 = 1, x1 = 2
    double x[2] = {NAN, NAN};
    // The return value is the number of matrices solved, here 1; the refused calls below return 0.
    EXPECT_EQ(corvel_lockstep_solve(plan, 1, 2, 3, values, rhs, x, false), 1u);
    EXPECT_DOUBLE_EQ(x[0], 1.0);
    EXPECT_DOUBLE_EQ(x[1], 2.0);

    // Shared by the refused calls below and checked after them, so a write by one of them would
    // show.
    double untouched[2] = {-7.0, -7.0};
    EXPECT_EQ(corvel_lockstep_solve(plan, 1, 3, 3, values, rhs, untouched, false), 0u);  // another size
    EXPECT_EQ(corvel_lockstep_solve(plan, 1, 2, 4, values, rhs, untouched, false), 0u);  // another nnz
    EXPECT_EQ(corvel_lockstep_solve(plan, 1, 2, 3, values, nullptr, untouched, false), 0u);
    // The count times 2 unknowns still fits in size_t, but times 3 entries it wraps around. The
    // call has to be refused before any array is read, as these hold a single matrix.
    EXPECT_EQ(corvel_lockstep_solve(plan, SIZE_MAX / 2, 2, 3, values, rhs, untouched, false), 0u);
    EXPECT_EQ(corvel_lockstep_solve(plan, 0, 2, 3, nullptr, nullptr, nullptr, false), 0u);  // nothing to solve
    EXPECT_EQ(untouched[0], -7.0);
    EXPECT_EQ(untouched[1], -7.0);

    corvel_lockstep_free(plan);
    // A freed id is treated as unknown: queries and solves return 0 instead of reaching the old
    // plan.
    EXPECT_EQ(corvel_lockstep_num_entries(plan), 0u);
    EXPECT_EQ(corvel_lockstep_solve(plan, 1, 2, 3, values, rhs, untouched, false), 0u);
    // Only the first two elements of cols are read as the pivot columns. An id of 0 means that no
    // plan was made.
    EXPECT_EQ(corvel_lockstep_plan(2, 3, rows, cols, order, cols), 0u);  // (0, 0) is no permutation
}

}  // namespace

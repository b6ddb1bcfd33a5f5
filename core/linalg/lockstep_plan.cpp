#include "linalg/lockstep_plan.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

namespace corvel {
namespace {

constexpr uint32_t kUnset = std::numeric_limits<uint32_t>::max();

// The inverse of a permutation of 0..n-1 given as int64 values; false when
// `order` is not one.
bool invert(size_t size, const int64_t* order, std::vector<uint32_t>& forward,
            std::vector<uint32_t>& inverse) {
    forward.assign(size, 0);
    inverse.assign(size, kUnset);
    for (size_t k = 0; k < size; ++k) {
        const int64_t v = order[k];
        if (v < 0 || static_cast<uint64_t>(v) >= size || inverse[v] != kUnset) return false;
        forward[k] = static_cast<uint32_t>(v);
        inverse[v] = static_cast<uint32_t>(k);
    }
    return true;
}

// Adds `extra` (sorted, every value > the row's pivot step) to the sorted
// row `row` of the elimination; calls added(j) for each column new to it.
template <class Added>
void merge_into(std::vector<uint32_t>& row, const std::vector<uint32_t>& extra,
                std::vector<uint32_t>& scratch, const Added& added) {
    scratch.clear();
    size_t a = 0, b = 0;
    while (a < row.size() || b < extra.size()) {
        if (b == extra.size() || (a < row.size() && row[a] < extra[b])) {
            scratch.push_back(row[a++]);
        } else if (a == row.size() || extra[b] < row[a]) {
            added(extra[b]);
            scratch.push_back(extra[b++]);
        } else {
            scratch.push_back(row[a++]);
            ++b;
        }
    }
    row.swap(scratch);
}

}  // namespace

Status build_lockstep_plan(size_t size, size_t nnz, const int64_t* rows, const int64_t* cols,
                           const int64_t* pivot_rows, const int64_t* pivot_cols, LockstepPlan& plan) {
    if (size >= kUnset) return Status::invalid("a lockstep LU holds at most 2^32 - 2 unknowns");
    if ((nnz > 0 && (rows == nullptr || cols == nullptr)) ||
        (size > 0 && (pivot_rows == nullptr || pivot_cols == nullptr))) {
        return Status::invalid("a lockstep LU plan needs its pattern and pivot order (null array)");
    }
    // The pattern checked before anything is sized by it: every entry inside
    // the matrix, every row and column holding one (else no pivot order
    // exists, and a huge matrix of few entries is refused at once).
    std::vector<bool> row_seen(size), col_seen(size);
    for (size_t e = 0; e < nnz; ++e) {
        if (rows[e] < 0 || cols[e] < 0 || static_cast<uint64_t>(rows[e]) >= size ||
            static_cast<uint64_t>(cols[e]) >= size) {
            return Status::invalid("pattern entry " + std::to_string(e) + " (" + std::to_string(rows[e]) +
                                   ", " + std::to_string(cols[e]) + ") lies outside the " +
                                   std::to_string(size) + " x " + std::to_string(size) + " matrix");
        }
        row_seen[rows[e]] = col_seen[cols[e]] = true;
    }
    for (const auto* seen : {&row_seen, &col_seen}) {
        const auto empty = std::find(seen->begin(), seen->end(), false);
        if (empty != seen->end()) {
            return Status::invalid(std::string(seen == &row_seen ? "row " : "column ") +
                                   std::to_string(empty - seen->begin()) +
                                   " of the pattern is empty: the matrix is structurally singular");
        }
    }

    LockstepPlan out;
    out.size = size;
    out.pattern_nnz = nnz;
    std::vector<uint32_t> step_of_row, step_of_col;
    if (!invert(size, pivot_rows, out.pivot_rows, step_of_row) ||
        !invert(size, pivot_cols, out.pivot_cols, step_of_col)) {
        return Status::invalid("the pivot rows and columns must each be a permutation of 0.." +
                               std::to_string(size) + " - 1");
    }

    // The pattern in pivot order: row i holds its columns, sorted.
    std::vector<std::vector<uint32_t>> row_cols(size);
    for (size_t e = 0; e < nnz; ++e) row_cols[step_of_row[rows[e]]].push_back(step_of_col[cols[e]]);
    // below[j]: the rows i > j with an entry (i, j), appended as found.
    std::vector<std::vector<uint32_t>> below(size);
    for (uint32_t i = 0; i < size; ++i) {
        auto& row = row_cols[i];
        std::sort(row.begin(), row.end());
        row.erase(std::unique(row.begin(), row.end()), row.end());
        for (uint32_t j : row) {
            if (j < i) below[j].push_back(i);
        }
    }

    // Symbolic elimination: step k adds row k's columns right of k to every
    // row with an entry in column k below the diagonal.
    std::vector<uint32_t> upper, scratch;
    for (uint32_t k = 0; k < size; ++k) {
        const auto& row = row_cols[k];
        const auto diagonal = std::lower_bound(row.begin(), row.end(), k);
        if (diagonal == row.end() || *diagonal != k) {
            return Status::invalid("the pivot order meets a structurally zero pivot at step " +
                                   std::to_string(k) + " (row " + std::to_string(out.pivot_rows[k]) +
                                   ", column " + std::to_string(out.pivot_cols[k]) + ")");
        }
        upper.assign(diagonal + 1, row.end());
        auto& column = below[k];
        std::sort(column.begin(), column.end());
        for (uint32_t i : column) {
            merge_into(row_cols[i], upper, scratch, [&](uint32_t j) {
                if (j < i) below[j].push_back(i);
            });
        }
    }

    // Entries row by row (in pivot order), columns ascending.
    out.row_start.assign(1, 0);
    uint64_t total = 0;
    for (size_t i = 0; i < size; ++i) {
        total += row_cols[i].size();
        if (total >= kUnset) {
            return Status::invalid("the factors of this pattern hold more entries than a lockstep LU indexes");
        }
        out.row_start.push_back(static_cast<uint32_t>(total));
    }
    out.num_entries = total;
    auto entry = [&](uint32_t i, uint32_t j) {
        const auto& row = row_cols[i];
        return static_cast<uint32_t>(out.row_start[i] +
                                     (std::lower_bound(row.begin(), row.end(), j) - row.begin()));
    };
    out.entry_col.reserve(total);
    out.diagonal.resize(size);
    for (uint32_t i = 0; i < size; ++i) {
        out.entry_col.insert(out.entry_col.end(), row_cols[i].begin(), row_cols[i].end());
        out.diagonal[i] = entry(i, i);
    }

    // A cell given more than once keeps its last occurrence's write; the
    // others are added to it.
    out.scatter.resize(nnz);
    std::vector<uint64_t> last(total, UINT64_MAX);
    for (size_t e = 0; e < nnz; ++e) {
        out.scatter[e] = entry(step_of_row[rows[e]], step_of_col[cols[e]]);
        last[out.scatter[e]] = e;
    }
    for (size_t e = 0; e < nnz; ++e) {
        if (last[out.scatter[e]] != e) {
            out.repeated.push_back(static_cast<uint32_t>(e));
            out.repeated.push_back(out.scatter[e]);
        }
    }
    for (uint32_t t = 0; t < total; ++t) {
        if (last[t] == UINT64_MAX) out.fill.push_back(t);
    }

    for (uint32_t i = 0; i < size; ++i) {
        const auto& row = row_cols[i];
        for (auto k = row.begin(); k != row.end() && *k < i; ++k) {
            const auto& pivot_row = row_cols[*k];
            for (auto j = std::upper_bound(pivot_row.begin(), pivot_row.end(), *k); j != pivot_row.end(); ++j) {
                out.update_target.push_back(entry(i, *j));
            }
        }
    }
    plan = std::move(out);
    return {};
}

}  // namespace corvel

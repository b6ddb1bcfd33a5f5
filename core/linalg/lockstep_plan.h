// The plan of a sparse LU factorisation with a fixed pivot order, shared by
// many matrices of one sparsity pattern (Monte Carlo samples of a circuit,
// its corners, the Newton iterations of all of them).
//
// The pattern's entries are renumbered into the permuted matrix
// A' = A[pivot_rows, :][:, pivot_cols] and its symbolic factorisation is
// worked out once: every entry of L and U, fill included, gets a place, row
// by row, and the elimination becomes plain index lists. The factorisation
// runs row by row (row i is finished by the rows above it), so that every
// update of a row lands in that row's own entries, next to each other.
// A factorisation is then the same sequence of operations for every matrix,
// which lockstep_solve.h runs over several matrices at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/status.h"

namespace corvel {

struct LockstepPlan {
    size_t size = 0;         // unknowns n
    size_t pattern_nnz = 0;  // entries of the pattern a matrix's values come in
    size_t num_entries = 0;  // entries of L and U together, fill included

    std::vector<uint32_t> pivot_rows;  // step k eliminates row pivot_rows[k] ...
    std::vector<uint32_t> pivot_cols;  // ... on column pivot_cols[k]

    // The entries of L and U, row by row of A' (step order), columns
    // ascending: row i holds entries [row_start[i], row_start[i + 1]), L's
    // (columns < i, unit diagonal implied) up to its pivot diagonal[i], then
    // U's. entry_col gives each entry's column.
    std::vector<uint32_t> row_start;
    std::vector<uint32_t> diagonal;
    std::vector<uint32_t> entry_col;

    // Where a matrix's values go: pattern entry e is written to its entry
    // scatter[e], in order; entries of the fill start at zero. Of a cell the
    // pattern gives more than once the last write stays, and the other
    // occurrences are added to it: repeated[2m] is such a pattern entry,
    // repeated[2m + 1] its entry.
    std::vector<uint32_t> scatter;
    std::vector<uint32_t> fill;
    std::vector<uint32_t> repeated;

    // Row i's elimination, row by row: for each of its L entries (i, k) in
    // column order, and each U entry (k, j) of row k in column order,
    // A'(i, j) -= L(i, k) U(k, j) on the entry update_target[t], t counting
    // up from 0 through all rows.
    std::vector<uint32_t> update_target;
};

// The plan of an n x n pattern (rows[e], cols[e]), e < nnz (an entry given
// twice is summed), eliminated in the given pivot order: pivot_rows and
// pivot_cols are permutations of 0..n-1. Refused (nothing written to `plan`):
// an index outside the matrix, orders that are not permutations, a pivot
// that is structurally zero (no entry of the pattern or of the fill at its
// place), an empty row or column (no pivot order exists), or more entries
// than 32-bit indices hold.
Status build_lockstep_plan(size_t size, size_t nnz, const int64_t* rows, const int64_t* cols,
                           const int64_t* pivot_rows, const int64_t* pivot_cols, LockstepPlan& plan);

}  // namespace corvel

"""Sparse LU of many matrices with one pattern, factorised in lockstep.

Many copies of one circuit (Monte Carlo samples, corners) give a Newton
iteration many sparse systems with one sparsity pattern. One pivot order,
chosen on the host on a representative matrix, then serves all of them:
every step of the factorisation and of the triangular solves is the same
gather, product and scatter for every matrix, so the matrices' values are
laid out (entries, matrices) and each step is one vector operation over the
matrices. Steps that do not depend on each other are done together (level
scheduling), so a factorisation is a few operations per level of the
elimination, not per entry.
"""

from __future__ import annotations

from typing import NamedTuple

import numpy as np

import jax
import jax.numpy as jnp
from jax.custom_batching import custom_vmap

from ._errors import CorvelError


class _Level(NamedTuple):
    """One level of the elimination: its pivots, their L and U entries and the updates."""

    steps: np.ndarray        # pivot steps of this level
    diag: np.ndarray         # their diagonal entries
    l_pos: np.ndarray        # L entries (i > k, column k) of these steps
    l_diag: np.ndarray       # the diagonal entry each L entry is divided by
    l_row: np.ndarray        # i of each L entry
    l_col: np.ndarray        # k of each L entry
    u_pos: np.ndarray        # U entries (row k, j > k) of these steps
    u_row: np.ndarray        # k of each U entry
    u_col: np.ndarray        # j of each U entry
    upd_l: np.ndarray        # each update: target -= lu[upd_l] * lu[upd_u]
    upd_u: np.ndarray
    upd_target: np.ndarray


def _pivot_order(n: int, rows: np.ndarray, cols: np.ndarray, values: np.ndarray, threshold: float):
    """Sparse elimination of the matrix on the host, choosing each pivot in
    the column with the fewest entries left (ties: the first few such
    columns), among that column's entries at least `threshold` times its
    largest the one in the shortest row (then the largest): Markowitz's
    rule restricted to the sparsest columns, with threshold pivoting.
    Returns the pivot rows, the pivot columns and the structure with fill,
    in pivot order."""
    a: dict[tuple[int, int], float] = {}
    for i, j, v in zip(rows.tolist(), cols.tolist(), values.tolist()):
        a[i, j] = a.get((i, j), 0.0) + v
    in_row = [set() for _ in range(n)]
    in_col = [set() for _ in range(n)]
    for i, j in a:
        in_row[i].add(j)
        in_col[j].add(i)
    fill = np.zeros((n, n), dtype=bool)
    fill[rows, cols] = True
    count = np.array([len(c) for c in in_col], dtype=np.int64)
    done = np.iinfo(np.int64).max
    perm_r, perm_c = np.empty(n, dtype=np.int64), np.empty(n, dtype=np.int64)
    for k in range(n):
        best = None
        for q in np.argsort(count, kind="stable")[:4].tolist():
            if count[q] == done:
                break
            column = [(abs(a[i, q]), i) for i in in_col[q]]
            largest = max((m for m, _ in column), default=0.0)
            for m, i in column:
                if m > 0 and m >= threshold * largest:
                    key = ((len(in_row[i]) - 1) * (len(in_col[q]) - 1), -m)
                    if best is None or key < best[0]:
                        best = (key, i, q)
        if best is None:
            raise CorvelError(f"the matrix is structurally or numerically singular at pivot step {k}")
        _, p, q = best
        perm_r[k], perm_c[k] = p, q
        right = in_row[p] - {q}
        for i in in_col[q] - {p}:
            factor = a[i, q] / a[p, q]
            for j in right:
                a[i, j] = a.get((i, j), 0.0) - factor * a[p, j]
                if j not in in_row[i]:
                    in_row[i].add(j)
                    in_col[j].add(i)
                    fill[i, j] = True
            in_row[i].discard(q)
        for j in right:
            in_col[j].discard(p)
        count[[j for j in right]] = [len(in_col[j]) for j in right]
        count[q] = done
    return perm_r, perm_c, fill[np.ix_(perm_r, perm_c)]


class LockstepLU:
    """LU factorisations and solves of many matrices with one sparsity
    pattern, in lockstep, inside XLA.

    ``rows`` and ``cols`` give the pattern (COO, any order, each entry
    once); ``values`` a representative matrix on it (concrete), on which the
    pivot order is chosen once (Markowitz with threshold pivoting, on the
    host): like KLU's refactorisation, every later matrix is factorised with
    that order and no pivot search, so it suits matrices that stay close to
    the representative one (Newton iterations of one circuit, its samples).

    :meth:`solve` takes one matrix's values ``(nnz,)`` and right-hand side
    ``(n,)``; under ``jax.vmap`` over matrices, all of them are factorised
    and solved together, the values of each entry adjacent in memory so
    that every step is a vector operation over the matrices. Differentiable
    with respect to the right-hand side (forward and reverse mode, through
    ``jax.lax.custom_linear_solve``; a cotangent is a transposed solve).
    """

    def __init__(self, rows, cols, size: int, values, *, threshold: float = 0.1):
        rows, cols = np.asarray(rows, dtype=np.int64), np.asarray(cols, dtype=np.int64)
        values = np.asarray(values, dtype=np.float64)
        if rows.shape != cols.shape or values.shape != rows.shape or rows.ndim != 1:
            raise CorvelError("rows, cols and values must be one-dimensional arrays of one length")
        if rows.size and (rows.min() < 0 or cols.min() < 0 or max(rows.max(), cols.max()) >= size):
            raise CorvelError(f"pattern entries must lie in a {size} x {size} matrix")
        self.size, self.rows, self.cols = size, rows, cols
        perm_r, perm_c, fill = _pivot_order(size, rows, cols, values, threshold)
        self.perm_r, self.perm_c = perm_r, perm_c
        position = np.full((size, size), -1, dtype=np.int64)
        entries = np.argwhere(fill)  # row-major
        position[entries[:, 0], entries[:, 1]] = np.arange(len(entries))
        self.num_entries = len(entries)
        inv_r, inv_c = np.argsort(perm_r), np.argsort(perm_c)
        self._scatter = position[inv_r[rows], inv_c[cols]]  # each pattern entry's place in the LU entries

        # Levels: a step waits for every earlier step that updates its row or column.
        level = np.zeros(size, dtype=np.int64)
        for k in range(size):
            before = np.flatnonzero(fill[k, :k] | fill[:k, k])
            level[k] = level[before].max() + 1 if before.size else 0
        self.levels = []
        for lv in range(level.max() + 1 if size else 0):
            steps = np.flatnonzero(level == lv)
            l_row, l_col, u_row, u_col, upd = [], [], [], [], []
            for k in steps:
                below = k + 1 + np.flatnonzero(fill[k + 1:, k])
                right = k + 1 + np.flatnonzero(fill[k, k + 1:])
                l_row.append(below)
                l_col.append(np.full(below.size, k))
                u_row.append(np.full(right.size, k))
                u_col.append(right)
                ii, jj = np.meshgrid(below, right, indexing="ij")
                upd.append((position[ii, k].ravel(), position[k, jj].ravel(), position[ii, jj].ravel()))
            cat = lambda parts: np.concatenate(parts) if parts else np.zeros(0, dtype=np.int64)  # noqa: E731
            l_row, l_col, u_row, u_col = cat(l_row), cat(l_col), cat(u_row), cat(u_col)
            upd_l, upd_u, upd_t = (cat([u[m] for u in upd]) for m in range(3))
            self.levels.append(_Level(steps, position[steps, steps], position[l_row, l_col],
                                      position[l_col, l_col], l_row, l_col, position[u_row, u_col],
                                      u_row, u_col, upd_l, upd_u, upd_t))

        self._solves = [self._batched(False), self._batched(True)]

    def _batched(self, transposed: bool):
        """A solve of one matrix; under jax.vmap, all the matrices in lockstep."""
        @custom_vmap
        def solve(values, b):
            return self._lockstep(values[:, None], b[:, None], transposed)[:, 0]

        @solve.def_vmap
        def rule(axis_size, in_batched, values, b):
            values = values if in_batched[0] else jnp.broadcast_to(values, (axis_size,) + values.shape)
            b = b if in_batched[1] else jnp.broadcast_to(b, (axis_size,) + b.shape)
            return self._lockstep(values.T, b.T, transposed).T, True

        return solve

    # (entries, matrices) and (n, matrices) throughout: each operation is a
    # vector operation over the matrices.
    def _factor(self, values):
        lu = jnp.zeros((self.num_entries, values.shape[1]), values.dtype).at[self._scatter].add(values)
        for level in self.levels:
            if level.l_pos.size:
                lu = lu.at[level.l_pos].set(lu[level.l_pos] / lu[level.l_diag])
            if level.upd_target.size:
                lu = lu.at[level.upd_target].add(-lu[level.upd_l] * lu[level.upd_u])
        return lu

    def _lockstep(self, values, b, transposed):
        values, b = jnp.asarray(values, jnp.float64), jnp.asarray(b, jnp.float64)
        lu = self._factor(values)
        if transposed:  # Aᵀx = b: Uᵀw = b[perm_c], then Lᵀv = w, x[perm_r] = v
            w = b[self.perm_c]
            for level in self.levels:
                w = w.at[level.steps].set(w[level.steps] / lu[level.diag])
                if level.u_pos.size:
                    w = w.at[level.u_col].add(-lu[level.u_pos] * w[level.u_row])
            for level in reversed(self.levels):
                if level.l_pos.size:
                    w = w.at[level.l_col].add(-lu[level.l_pos] * w[level.l_row])
            return jnp.zeros_like(w).at[self.perm_r].set(w)
        y = b[self.perm_r]  # Ly = b[perm_r], then Uz = y, x[perm_c] = z
        for level in self.levels:
            if level.l_pos.size:
                y = y.at[level.l_row].add(-lu[level.l_pos] * y[level.l_col])
        for level in reversed(self.levels):
            if level.u_pos.size:
                y = y.at[level.u_row].add(-lu[level.u_pos] * y[level.u_col])
            y = y.at[level.steps].set(y[level.steps] / lu[level.diag])
        return jnp.zeros_like(y).at[self.perm_c].set(y)

    def solve(self, values, rhs):
        """Solves the matrix with `values` (on the pattern) for `rhs`:
        factorised with the kept pivot order, then two triangular solves.
        Differentiable with respect to `rhs` only (the values are constants)."""
        values = jax.lax.stop_gradient(jnp.asarray(values, jnp.float64))
        rows, cols = jnp.asarray(self.rows), jnp.asarray(self.cols)

        def matvec(x):
            return jnp.zeros(self.size, x.dtype).at[rows].add(values * x[cols])

        return jax.lax.custom_linear_solve(matvec, jnp.asarray(rhs, jnp.float64),
                                           lambda _, b: self._solves[0](values, b),
                                           lambda _, b: self._solves[1](values, b))

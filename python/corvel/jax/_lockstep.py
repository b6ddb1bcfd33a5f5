"""Sparse LU of many matrices with one pattern, factorised in lockstep.

Many copies of one circuit (Monte Carlo samples, corners) give a Newton
iteration many sparse systems with one sparsity pattern. One pivot order,
chosen on the host on a representative matrix, then serves all of them:
the core works the factors' structure out once (a plan, fill included), and
every factorisation and triangular solve is the same sequence of operations
for every matrix, run over a few matrices at a time in vector operations
(one custom call for all the matrices of a call, split over the core's
thread pool like an evaluation).
"""

from __future__ import annotations

import threading
import weakref

import numpy as np

import jax
import jax.numpy as jnp

import corvel as _core

from ._calls import _require_x64
from ._errors import CorvelError

_TARGET = "corvel_lockstep_solve"
_registration_lock = threading.Lock()
_registered = False

# The ids of the plans a call has named: a compiled program (or a cached
# one, or a dispatch still running) may hold such an id with no reference to
# its LockstepLU, so these plans are never freed.
_named_plans: set[int] = set()


def _free_unless_named(plan: int) -> None:
    """Frees a plan no call has named (the LockstepLU's finaliser)."""
    if plan not in _named_plans:
        _core.lockstep_free(plan)


def _register_target() -> None:
    """The core's solve as a custom-call target, registered once per process."""
    global _registered
    with _registration_lock:
        if not _registered:
            jax.ffi.register_ffi_target(_TARGET, _core.lockstep_solve_target(), platform="cpu")
            _registered = True


def _pivot_order(n: int, rows: np.ndarray, cols: np.ndarray, values: np.ndarray, threshold: float):
    """Sparse elimination of the matrix on the host, choosing each pivot in
    the column with the fewest entries left (ties: the first few such
    columns), among that column's entries at least `threshold` times its
    largest the one in the shortest row (then the largest): Markowitz's
    rule restricted to the sparsest columns, with threshold pivoting.
    Returns the pivot rows and the pivot columns."""
    a: dict[tuple[int, int], float] = {}
    for i, j, v in zip(rows.tolist(), cols.tolist(), values.tolist()):
        a[i, j] = a.get((i, j), 0.0) + v
    in_row = [set() for _ in range(n)]
    in_col = [set() for _ in range(n)]
    for i, j in a:
        in_row[i].add(j)
        in_col[j].add(i)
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
            in_row[i].discard(q)
        for j in right:
            in_col[j].discard(p)
        count[[j for j in right]] = [len(in_col[j]) for j in right]
        count[q] = done
    return perm_r, perm_c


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
    and solved in one custom call, a few matrices at a time, each entry's
    values of those matrices side by side so that every step is a vector
    operation over them. Differentiable with respect to the right-hand side
    and the values (forward and reverse mode, through
    ``jax.lax.custom_linear_solve``: a tangent is one more solve of the same
    matrix, ``dx = A^-1 (db - dA x)``, a cotangent a transposed one, giving
    the values ``-(A^-T xbar)_i x_j`` at pattern entry (i, j)). A matrix with a zero pivot in this
    order gets infinities or NaNs in its solution, the others are not
    touched by it.

    Lifetime: the core's plan is freed with this object if no solve was ever
    traced or run with it. Once one was, a compiled program may name the
    plan's id without holding this object (a LockstepLU built inside a
    jitted function, or one replaced by a new pivot order while programs of
    the old one are still in use), so the plan stays for the rest of the
    process (its memory is of the order of the factors' entries, indices
    only; the factors themselves live in the solves' scratch).
    """

    def __init__(self, rows, cols, size: int, values, *, threshold: float = 0.1):
        _require_x64()
        rows, cols = np.asarray(rows, dtype=np.int64), np.asarray(cols, dtype=np.int64)
        values = np.asarray(values, dtype=np.float64)
        if rows.shape != cols.shape or values.shape != rows.shape or rows.ndim != 1:
            raise CorvelError("rows, cols and values must be one-dimensional arrays of one length")
        if rows.size and (rows.min() < 0 or cols.min() < 0 or max(rows.max(), cols.max()) >= size):
            raise CorvelError(f"pattern entries must lie in a {size} x {size} matrix")
        self.size, self.rows, self.cols = int(size), rows, cols
        self.perm_r, self.perm_c = _pivot_order(self.size, rows, cols, values, threshold)
        try:
            plan = _core.lockstep_plan(self.size, rows, cols, self.perm_r, self.perm_c)
        except ValueError as error:
            raise CorvelError(str(error)) from None
        self._plan = plan
        weakref.finalize(self, _free_unless_named, plan)
        _register_target()

    @property
    def num_entries(self) -> int:
        """The entries of the factors L and U, fill included."""
        return _core.lockstep_num_entries(self._plan)

    def _call(self, values, b, transposed: bool):
        """Every matrix of `values` (..., nnz) solved for its row of `b` (..., n):
        under jax.vmap, the mapped axes become leading axes of one call.
        The plan is kept for good from here on: the call names its id."""
        _named_plans.add(self._plan)
        call = jax.ffi.ffi_call(_TARGET, jax.ShapeDtypeStruct(b.shape, jnp.float64), vmap_method="broadcast_all")
        return call(values, b, plan=np.uint64(self._plan), transposed=transposed)

    def solve(self, values, rhs):
        """Solves the matrix with `values` (on the pattern) for `rhs`:
        factorised with the kept pivot order, then two triangular solves.
        Differentiable with respect to both."""
        values = jnp.asarray(values, jnp.float64)
        rhs = jnp.asarray(rhs, jnp.float64)
        if values.shape != self.rows.shape or rhs.shape != (self.size,):
            raise CorvelError(f"one matrix's values ({self.rows.size},) and right-hand side "
                              f"({self.size},) expected, got {values.shape} and {rhs.shape}")
        rows, cols = jnp.asarray(self.rows), jnp.asarray(self.cols)

        def matvec(x):
            return jnp.zeros(self.size, x.dtype).at[rows].add(values * x[cols])

        return jax.lax.custom_linear_solve(matvec, rhs,
                                           lambda _, b: self._call(values, b, False),
                                           lambda _, b: self._call(values, b, True))

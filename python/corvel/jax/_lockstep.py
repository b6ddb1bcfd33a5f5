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

import operator
import threading
import weakref

import numpy as np

import jax
import jax.numpy as jnp

import corvel as _core

from ._registration import _require_x64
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


def _check_size(size) -> int:
    """The number of unknowns as an int; CorvelError unless a non-negative integer."""
    try:
        size = operator.index(size)
    except TypeError:
        raise CorvelError(f"size must be an integer, got {size!r}") from None
    if size < 0:
        raise CorvelError(f"size must be non-negative, got {size}")
    return size


def _indices(name: str, index) -> np.ndarray:
    """Row or column indices as int64: integers, or floats with whole values
    (never truncated)."""
    index = np.asarray(index)
    if index.dtype.kind in "iu":
        return index.astype(np.int64)
    if index.dtype.kind == "f":
        whole = np.isfinite(index) & (index == np.round(index))
        if whole.all():
            return index.astype(np.int64)
        bad = int(np.argmin(whole.ravel()))
        raise CorvelError(f"{name} must hold whole-number indices, got {index.ravel()[bad]} at entry {bad}")
    raise CorvelError(f"{name} must hold integer indices, got an array of {index.dtype}")


def _check_no_empty_line(size: int, rows: np.ndarray, cols: np.ndarray) -> None:
    """Refuses a pattern with an empty row or column (structurally singular:
    no pivot order exists), before any elimination."""
    for name, index in (("row", rows), ("column", cols)):
        present = np.zeros(size, dtype=bool)
        present[index] = True
        if not present.all():
            raise CorvelError(f"{name} {int(np.argmin(present))} of the pattern is empty: "
                              f"the matrix is structurally singular")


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
    the values ``-(A^-T xbar)_i x_j`` at pattern entry (i, j)). A matrix
    with a zero pivot in this order gets infinities or NaNs in its solution,
    the others are not touched by it. Complex systems (an AC analysis's
    G + jwC): a solve with complex values or right-hand side factorises in
    complex arithmetic with the same pivot order.

    Arguments: ``rows``, ``cols`` (nnz,) integer indices (floats only with
    whole values); ``size`` the unknowns n >= 0; ``values`` (nnz,) the
    representative matrix, real or complex, finite; ``threshold`` in
    (0, 1]: a pivot is at least this fraction of its column's largest entry.
    Raises CorvelError for any of these wrong, a row or column of the
    pattern without entries (structurally singular), or a representative
    matrix singular in the elimination.

    Lifetime: the core's plan is freed with this object if no solve was ever
    traced or run with it. Once one was, a compiled program may name the
    plan's id without holding this object (a LockstepLU built inside a
    jitted function, or one replaced by a new pivot order while programs of
    the old one are still in use), so the plan stays for the rest of the
    process (its memory is of the order of the factors' entries, indices
    only; the factors themselves live in the solves' scratch) unless
    :meth:`free` frees it on purpose: then every thread's scratch beyond the
    largest plan still held is released at once.
    """

    def __init__(self, rows, cols, size: int, values, *, threshold: float = 0.1):
        _require_x64()
        size = _check_size(size)
        rows, cols = _indices("rows", rows), _indices("cols", cols)
        values = np.asarray(values)
        values = values.astype(np.complex128 if np.iscomplexobj(values) else np.float64)
        if rows.shape != cols.shape or values.shape != rows.shape or rows.ndim != 1:
            raise CorvelError("rows, cols and values must be one-dimensional arrays of one length")
        if rows.size and (rows.min() < 0 or cols.min() < 0 or max(rows.max(), cols.max()) >= size):
            raise CorvelError(f"pattern entries must lie in a {size} x {size} matrix")
        if not np.isfinite(values).all():
            raise CorvelError("representative values must be finite")
        if not 0.0 < float(threshold) <= 1.0:  # (NaN fails too)
            raise CorvelError(f"threshold must lie in (0, 1], got {threshold}")
        _check_no_empty_line(size, rows, cols)
        self.size, self.rows, self.cols = int(size), rows, cols
        self.perm_r, self.perm_c = _pivot_order(self.size, rows, cols, values, threshold)
        try:
            plan = _core.lockstep_plan(self.size, rows, cols, self.perm_r, self.perm_c)
        except ValueError as error:
            raise CorvelError(str(error)) from None
        self._plan = plan
        self._finalizer = weakref.finalize(self, _free_unless_named, plan)
        _register_target()

    @property
    def num_entries(self) -> int:
        """The entries of the factors L and U, fill included."""
        return _core.lockstep_num_entries(self._plan)

    def free(self) -> None:
        """Frees the plan now, even if compiled programs still name it (they
        are then refused cleanly: "lockstep LU plan id N is unknown or
        freed"), and with it the scratch it needed. Later calls do nothing;
        a solve with this object afterwards raises :class:`CorvelError`."""
        if self._plan is not None:
            self._finalizer.detach()
            _named_plans.discard(self._plan)
            _core.lockstep_free(self._plan)
            self._plan = None

    def _call(self, values, b, transposed: bool):
        """Every matrix of `values` (..., nnz) solved for its row of `b` (..., n),
        both float64 or both complex128: under jax.vmap, the mapped axes
        become leading axes of one call. The plan is kept for good from here
        on: the call names its id."""
        if self._plan is None:
            raise CorvelError("this LockstepLU was freed")
        _named_plans.add(self._plan)
        call = jax.ffi.ffi_call(_TARGET, jax.ShapeDtypeStruct(b.shape, b.dtype), vmap_method="broadcast_all")
        return call(values, b, plan=np.uint64(self._plan), transposed=transposed)

    def solve(self, values, rhs):
        """Solves the matrix with `values` (nnz,) on the pattern for `rhs`
        (n,): factorised with the kept pivot order, then two triangular
        solves. Real, or complex when either is complex (an AC analysis's
        G + jwC: the same pivot order, complex arithmetic). Differentiable
        with respect to both. Returns x (n,), float64 or complex128.
        Raises CorvelError for other shapes."""
        values, rhs = jnp.asarray(values), jnp.asarray(rhs)
        dtype = jnp.complex128 if jnp.iscomplexobj(values) or jnp.iscomplexobj(rhs) else jnp.float64
        values, rhs = values.astype(dtype), rhs.astype(dtype)
        if values.shape != self.rows.shape or rhs.shape != (self.size,):
            raise CorvelError(f"one matrix's values ({self.rows.size},) and right-hand side "
                              f"({self.size},) expected, got {values.shape} and {rhs.shape}")
        rows, cols = jnp.asarray(self.rows), jnp.asarray(self.cols)

        def matvec(x):
            return jnp.zeros(self.size, x.dtype).at[rows].add(values * x[cols])

        return jax.lax.custom_linear_solve(matvec, rhs,
                                           lambda _, b: self._call(values, b, False),
                                           lambda _, b: self._call(values, b, True))

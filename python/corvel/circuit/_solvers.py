"""Linear solvers of a circuit's systems, one protocol: ``solve(values, rhs)``.

``values`` are the matrix's entries on the system's pattern, ``rhs`` a
vector; both may be complex (AC and noise) and both carry derivatives. Under
``jax.vmap`` over samples, sweeps or frequencies every solver batches.

- :class:`DenseSolver`: LAPACK on the dense matrix, for small circuits;
- :class:`KluSolver`: KLU (klujax), the pattern analysed once;
- :class:`LockstepSolver`: corvel's lockstep LU, one pivot order for many
  matrices of one pattern (samples of one circuit, or a transient's steps
  of one circuit), chosen on a representative matrix.
"""

from __future__ import annotations

import numpy as np

import jax
import jax.numpy as jnp

import corvel.jax as cj
from corvel.jax._assembly import _PlannedSum

# Below this many unknowns a dense LU is faster than any sparse one.
DENSE_LIMIT = 40


class DenseSolver:
    def __init__(self, rows: np.ndarray, cols: np.ndarray, size: int):
        self.size = size
        # The dense matrix by one gather from the pattern's values (a
        # scatter costs more than the small LU itself).
        self._cells = _PlannedSum(np.asarray(rows, np.int64) * size + np.asarray(cols, np.int64), size * size)

    def matrix(self, values):
        return self._cells(values).reshape(self.size, self.size)

    def solve(self, values, rhs):
        dtype = jnp.result_type(values, rhs)
        return jnp.linalg.solve(self.matrix(values.astype(dtype)), rhs.astype(dtype))


class KluSolver:
    def __init__(self, rows: np.ndarray, cols: np.ndarray, size: int):
        import klujax

        self._klujax, self.size = klujax, size
        self.rows = jnp.asarray(rows, dtype=jnp.int32)
        self.cols = jnp.asarray(cols, dtype=jnp.int32)
        # The symbolic analysis lives as long as this solver: compiled code holds its handle.
        self._symbolic = klujax.analyze(self.rows, self.cols, size)
        self.symbolic = jnp.asarray(self._symbolic.raw, dtype=jnp.uint64)
        # KLU stops the whole computation on a matrix with a NaN (it finds no
        # pivot); such a matrix (a Newton step too far) is swapped for one
        # that factors, and its solution made NaN, as a dense solve gives.
        self._stand_in = jnp.asarray(np.where(rows == cols, float(size) + 1.0,
                                              np.random.default_rng(0).uniform(-1.0, 1.0, len(rows))))

    def solve(self, values, rhs):
        dtype = jnp.result_type(values, rhs)
        finite = jnp.all(jnp.isfinite(values)) & jnp.all(jnp.isfinite(rhs))
        values = jnp.where(finite, values.astype(dtype), self._stand_in.astype(dtype))
        x = self._klujax.solve_with_symbol(self.rows, self.cols, values, rhs.astype(dtype), self.symbolic)
        return jnp.where(finite, x, jnp.nan)


class LockstepSolver:
    def __init__(self, rows: np.ndarray, cols: np.ndarray, size: int, representative: np.ndarray):
        self.size = size
        self._lu = cj.LockstepLU(rows, cols, size, np.asarray(representative, dtype=np.float64))

    def solve(self, values, rhs):
        # Complex systems (AC, noise) take the same pivot order.
        return self._lu.solve(values, rhs)


def make_solver(kind: str, rows, cols, size: int, representative=None):
    """The solver named ``kind`` ("dense", "klu", "lockstep" or "auto": dense
    below DENSE_LIMIT unknowns, else KLU for one circuit and lockstep for samples)."""
    if kind == "auto":
        kind = "dense" if size < DENSE_LIMIT else ("lockstep" if representative is not None else "klu")
    if kind == "dense":
        return DenseSolver(rows, cols, size)
    if kind == "klu":
        return KluSolver(rows, cols, size)
    if kind == "lockstep":
        if representative is None:
            representative = dominant(rows, cols, size)
        return LockstepSolver(rows, cols, size, representative)
    raise ValueError(f"solver must be 'auto', 'dense', 'klu' or 'lockstep', got {kind!r}")


def dominant(rows, cols, size):
    """Values on the pattern making a diagonally dominant matrix: a pivot
    order for a pattern before any real matrix is known."""
    values = np.where(rows == cols, float(size) + 1.0, -1.0 / max(size, 1))
    return values

"""Placing compact results: dense rows, and sums into a caller's global system."""

from __future__ import annotations

from typing import TYPE_CHECKING, NamedTuple

import numpy as np

import jax
import jax.numpy as jnp

from ._results import ArrayLike, CompactEvaluation, Evaluation

if TYPE_CHECKING:
    from ._models import Model


def dense_from_compact(model: "Model", result: CompactEvaluation, voltages: ArrayLike,
                       node_mapping: ArrayLike | None = None) -> Evaluation:
    """The dense rows of a compact result, bit for bit as the dense path gives them.

    Each Jacobian value goes to (mapping[a], mapping[b]) of its pair (a, b),
    entries meeting on one cell are summed in entry order, and entries on
    ground are dropped; a merged node i gets the row "V(i) - V(mapping[i]) = 0"
    (``V(i) = 0`` for ground) with unit coefficients and no charge.
    ``node_mapping`` defaults to ``result.node_mapping`` (pass
    :attr:`Batch.node_mapping` for a batch's results); it broadcasts against
    the leading axes of ``voltages``.
    """
    n = model.num_nodes
    voltages = jnp.asarray(voltages, dtype=jnp.float64)
    lead = voltages.shape[:-1]
    mapping = result.node_mapping if node_mapping is None else node_mapping
    mapping = jnp.broadcast_to(jnp.asarray(mapping, dtype=jnp.int32), lead + (n,))

    def place(values, pairs):
        matrix = jnp.zeros(lead + (n * n + 1,), dtype=jnp.float64)
        if len(pairs) == 0:
            return matrix[..., :-1].reshape(lead + (n, n))
        pairs = np.asarray(pairs, dtype=np.int64).reshape(-1, 2)
        inside = (pairs[:, 0] < n) & (pairs[:, 1] < n)
        a, b = np.where(inside, pairs[:, 0], 0), np.where(inside, pairs[:, 1], 0)
        rows, cols = mapping[..., a], mapping[..., b]
        cell = jnp.where(inside & (rows < n) & (cols < n), rows * n + cols, n * n)
        flat_values = values.reshape((-1, values.shape[-1]))
        flat_cells = cell.reshape((-1, cell.shape[-1]))
        flat = matrix.reshape((-1, n * n + 1))
        flat = jax.vmap(lambda m, c, v: m.at[c].add(v))(flat, flat_cells, flat_values)
        return flat[:, :-1].reshape(lead + (n, n))

    conductances = place(result.resist_jacobian, model.resist_pairs)
    capacitances = place(result.react_jacobian, model.react_pairs)
    nodes = jnp.arange(n, dtype=jnp.int32)
    merged = mapping != nodes
    padded = jnp.concatenate([voltages, jnp.zeros(lead + (1,))], axis=-1)
    representative = jnp.take_along_axis(padded, mapping, axis=-1)
    currents = jnp.where(merged, voltages - representative, result.currents)
    charges = jnp.where(merged, 0.0, result.charges)
    unit = jax.nn.one_hot(nodes, n, dtype=jnp.float64) - jax.nn.one_hot(mapping, n, dtype=jnp.float64)
    conductances = jnp.where(merged[..., None], unit, conductances)
    return Evaluation(currents, conductances, charges, capacitances, result.new_state)


class SystemContribution(NamedTuple):
    """A batch's entries summed into a caller's global system."""

    currents: jax.Array         # (num_equations,)
    charges: jax.Array          # (num_equations,)
    conductances: jax.Array     # (num_resist_slots,) values of the global resistive matrix
    capacitances: jax.Array     # (num_react_slots,) values of the global reactive matrix


def add_to_system(result: CompactEvaluation, equation_index: ArrayLike, resist_index: ArrayLike,
                  react_index: ArrayLike, num_equations: int, num_resist_slots: int,
                  num_react_slots: int) -> SystemContribution:
    """Sums a compact result into a global residual vector and Jacobian value arrays.

    ``equation_index[..., k]`` is the global equation of device node k's row
    (per device, leading axes as the result's); ``resist_index[..., e]`` and
    ``react_index[..., e]`` the global nonzero slot of Jacobian entry e, e.g.
    the position of its (row, column) in a BCOO matrix's index list. An index
    outside the range (-1 for ground or a merged node's row) is dropped. The
    caller decides these indices from the node mapping; the merged nodes'
    equations "V(i) = V(representative)" are its own to stamp.
    """

    def summed(values, index, size):
        values = jnp.asarray(values, dtype=jnp.float64)
        index = jnp.broadcast_to(jnp.asarray(index, dtype=jnp.int32), values.shape).reshape(-1)
        index = jnp.where(index < 0, size, index)
        return jax.ops.segment_sum(values.reshape(-1), index, num_segments=size)

    return SystemContribution(summed(result.currents, equation_index, num_equations),
                              summed(result.charges, equation_index, num_equations),
                              summed(result.resist_jacobian, resist_index, num_resist_slots),
                              summed(result.react_jacobian, react_index, num_react_slots))

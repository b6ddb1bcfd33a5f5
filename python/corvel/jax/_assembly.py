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
    the position of its (row, column) in a BCOO matrix's index list: integer
    arrays (a float one raises ValueError). An index outside the range (-1
    for ground or a merged node's row, or past the end) is dropped. The
    caller decides these indices from the node mapping; the merged nodes'
    equations "V(i) = V(representative)" are its own to stamp.
    """

    def summed(values, index, size):
        values = jnp.asarray(values, dtype=jnp.float64)
        # 64-bit: an index past 2^31 must stay past the end, not wrap into it.
        index = jnp.asarray(_integer_index(index), dtype=jnp.int64)
        index = jnp.broadcast_to(index, values.shape).reshape(-1)
        index = jnp.where((index < 0) | (index >= size), size, index)
        return jax.ops.segment_sum(values.reshape(-1), index, num_segments=size)

    return SystemContribution(summed(result.currents, equation_index, num_equations),
                              summed(result.charges, equation_index, num_equations),
                              summed(result.resist_jacobian, resist_index, num_resist_slots),
                              summed(result.react_jacobian, react_index, num_react_slots))


def _integer_index(index):
    """`index` as given, refusing any but an integer array: a float index
    would be truncated into some slot (traced values cannot be checked for
    being whole)."""
    dtype = index.dtype if hasattr(index, "dtype") else np.asarray(index).dtype
    if np.dtype(dtype).kind not in "iu":
        raise ValueError(f"system indices must be integers, got {np.dtype(dtype)}")
    return index


# Terminal slots of `stamping_maps`: a circuit unknown k is k itself, ground
# and the sources are negative.
GROUND = -1


def source_slot(j: int) -> int:
    """The terminal slot of a circuit's source j (a node whose voltage is given)."""
    return -2 - j


class SystemPattern(NamedTuple):
    """The sparsity pattern of a circuit's Jacobian over its unknowns.

    ``rows`` and ``cols`` are the structural nonzeros in COO form, sorted row
    by row then by column, each (row, column) once, every diagonal entry
    included; ``indptr`` makes ``cols`` the CSR form. A value array of the
    system is laid out as the ``rows.size`` matrix values in this order, then
    the unknown-by-source block (``num_unknowns × num_sources``, row-major):
    ``num_values`` values in all."""

    num_unknowns: int
    num_sources: int
    rows: np.ndarray        # (nnz,) int64
    cols: np.ndarray        # (nnz,) int64
    indptr: np.ndarray      # (num_unknowns + 1,) int64
    diagonal: np.ndarray    # (num_unknowns,) position of entry (k, k) among the nonzeros

    @property
    def nnz(self) -> int:
        return int(self.rows.size)

    @property
    def num_values(self) -> int:
        return self.nnz + self.num_unknowns * self.num_sources


class StampingMaps(NamedTuple):
    """Where one batch's compact results land in a circuit's system.

    ``slots[d, k]``: the place of device d's node k in the circuit's voltage
    vector laid out as [unknowns, sources, ground] (so ``num_unknowns +
    num_sources`` is ground). ``equation``, ``resist`` and ``react`` are the
    indices :func:`add_to_system` takes: the equation of each device row and
    the value slot (in :class:`SystemPattern`'s layout) of each resistive and
    reactive Jacobian entry, -1 for nowhere. ``internal[i] = (d, k)``: the
    device node behind each unknown this batch added, in unknown order."""

    slots: np.ndarray       # (devices, num_nodes) int64
    equation: np.ndarray    # (devices, num_nodes) int64
    resist: np.ndarray      # (devices, len(model.resist_pairs)) int64
    react: np.ndarray       # (devices, len(model.react_pairs)) int64
    internal: np.ndarray    # (added unknowns, 2) int64


def _whole(model, what: str, values: np.ndarray) -> np.ndarray:
    """`values` as int64, refusing an entry that is not a whole number."""
    if values.dtype.kind in "iu":
        return values.astype(np.int64)
    if values.dtype.kind != "f":
        raise ValueError(f"{model.name}: {what}s must be integers, got {values.dtype}")
    _refuse_first(model, what, values, ~np.isfinite(values) | (values != np.round(values)),
                  "is not an integer")
    return values.astype(np.int64)


def _refuse_first(model, what: str, values: np.ndarray, bad: np.ndarray, rule: str) -> None:
    if np.any(bad):
        d, k = np.argwhere(bad)[0]
        raise ValueError(f"{model.name}: {what} {k} of device {d} ({values[d, k]}) {rule}")


def stamping_maps(batches, num_unknowns: int, num_sources: int = 0
                  ) -> tuple[SystemPattern, list[StampingMaps]]:
    """The index maps of a circuit of compact batches, built once on the host.

    ``batches`` is a sequence of ``(model, node_mapping, terminal_slots)``,
    one per batch (several models may share a circuit): ``node_mapping`` as
    :attr:`Batch.node_mapping` gives it, ``terminal_slots`` (devices,
    num_terminals) the circuit node of each terminal: an unknown ``0 <= k <
    num_unknowns``, :data:`GROUND` or ``source_slot(j)``.

    Internal nodes a device keeps (its mapping sends them to themselves)
    become new unknowns, numbered after ``num_unknowns``: batch by batch, device
    by device, node by node. A node the model merged into another takes its
    representative's place (ground's if merged into ground), and its own row
    is not a device equation. Device rows on ground or a source are dropped;
    a Jacobian entry lands on the matrix when its row and column are
    unknowns, on the unknown-by-source block when its column is a source,
    and nowhere otherwise. Returns the pattern they all share (diagonal
    always included) and each batch's maps. A terminal slot or node mapping
    entry that is not a whole number, names no unknown, source or ground, or
    (a mapping entry) is none of the node itself, ground (``num_nodes``) and a
    node that keeps itself raises ValueError naming the device and entry.
    """
    u, s = int(num_unknowns), int(num_sources)
    checked = []
    for model, mapping, terminals in batches:
        mapping, terminals = np.asarray(mapping), np.asarray(terminals)
        n, t = model.num_nodes, model.num_terminals
        if terminals.ndim != 2 or terminals.shape[1] != t or mapping.shape != (terminals.shape[0], n):
            raise ValueError(f"{model.name}: terminal slots must be (devices, {t}) and the node "
                             f"mapping (devices, {n}), got {terminals.shape} and {mapping.shape}")
        terminals = _whole(model, "terminal slot", terminals)
        mapping = _whole(model, "node mapping entry", mapping)
        _refuse_first(model, "terminal slot", terminals, (terminals >= num_unknowns) | (terminals < -1 - s),
                      "names no unknown, source or ground")
        # Each node maps to itself, to ground (n) or to a node that keeps
        # itself: anything else would place rows nowhere or at random.
        rep = np.clip(mapping, 0, n - 1) if n > 0 else mapping
        keeps = np.take_along_axis(mapping, rep, axis=1) == rep if n > 0 else mapping == 0
        own = mapping == np.arange(n)
        _refuse_first(model, "node mapping entry", mapping,
                      (mapping < 0) | (mapping > n) | ~(own | (mapping == n) | keeps),
                      f"is none of the node itself, ground ({n}) and a node that keeps itself")
        # Internal nodes the devices keep: new unknowns, device by device
        # (each device's rows and entries then sit together, which keeps
        # the sums into the system and the solver's passes cache-local).
        slots = np.full(mapping.shape, -1, dtype=np.int64)
        device, node = np.nonzero(mapping[:, t:] == np.arange(t, n))
        internal = np.stack([device, node + t], axis=1).astype(np.int64)
        slots[device, node + t] = u + np.arange(device.size)
        u += device.size
        checked.append((model, mapping, terminals, slots, internal))

    maps, cells = [], []
    for model, mapping, terminals, slots, internal in checked:
        n, t = model.num_nodes, model.num_terminals
        # Terminals on [unknowns, sources, ground]: source j at u + j, ground at u + s.
        slots[:, :t] = np.where(terminals >= 0, terminals,
                                np.where(terminals == GROUND, u + s, u + (-2 - terminals)))
        for k in range(n):  # a merged node takes its representative's place
            merged = np.flatnonzero(mapping[:, k] != k)
            rep = mapping[merged, k]
            slots[merged, k] = np.where(rep >= n, u + s, slots[merged, np.minimum(rep, n - 1)])
        own_row = mapping == np.arange(n)
        equation = np.where(own_row & (slots < u), slots, -1)
        pairs = [np.asarray(p, dtype=np.int64).reshape(-1, 2) for p in (model.resist_pairs, model.react_pairs)]
        entry_cells = []
        for p in pairs:
            inside = (p[:, 0] < n) & (p[:, 1] < n)
            r = np.where(inside, slots[:, np.minimum(p[:, 0], n - 1)], u + s)
            c = np.where(inside, slots[:, np.minimum(p[:, 1], n - 1)], u + s)
            entry_cells.append((r, c))
            cells.append((r * u + c)[(r < u) & (c < u)])
        maps.append((slots, equation, entry_cells, internal))

    diagonal = np.arange(u, dtype=np.int64) * (u + 1)
    flat = np.unique(np.concatenate([diagonal] + cells))
    rows, cols = flat // max(u, 1), flat % max(u, 1)
    pattern = SystemPattern(u, s, rows, cols, np.searchsorted(rows, np.arange(u + 1)),
                            np.searchsorted(flat, diagonal))
    out = []
    for slots, equation, entry_cells, internal in maps:
        index = []
        for r, c in entry_cells:
            to_matrix = (r < u) & (c < u)
            to_source = (r < u) & (c >= u) & (c < u + s)
            cell = np.searchsorted(flat, np.where(to_matrix, r * u + c, 0))
            index.append(np.select([to_matrix, to_source], [cell, pattern.nnz + r * s + (c - u)], -1))
        out.append(StampingMaps(slots, equation, index[0], index[1], internal))
    return pattern, out


# Up to this many entries per slot, a group is summed by one gather per
# entry position; past it, by one gather and a sum along its rows.
_GATHERS_PER_GROUP = 8


class _PlannedSum:
    """A sum of values into slots by fixed indices, planned once on the host.

    The few slots with more than one entry are summed apart, grouped by
    their entry count (one gather per entry position, added elementwise:
    XLA fuses them into one loop; slots with many entries by one gather and
    a sum along them); then one gather gives every slot its value: its only
    entry, its group's sum, or a zero where it has none. No scatter, no
    reduction over a short axis, no permutation of the whole result beyond
    that gather: XLA runs each of those far slower on the CPU. Each slot's
    entries are added in index order (past `_GATHERS_PER_GROUP` entries, in
    the order of XLA's sum)."""

    def __init__(self, index, size: int):
        # (A uint64 index past int64's range turns negative: dropped too.)
        index = _integer_index(np.asarray(index)).astype(np.int64).reshape(-1)
        self.size, self.num_values = int(size), index.size
        kept = np.flatnonzero((index >= 0) & (index < size))
        order = np.argsort(index[kept], kind="stable")
        source, target = kept[order], index[kept][order]
        counts = np.bincount(target, minlength=size)
        starts = np.concatenate([[0], np.cumsum(counts)])[:-1]
        # Where each slot's value lies in [values, 0, group sums...]: its
        # only entry, the zero (num_values) where it has none, or its sum.
        self.where = np.full(size, index.size, dtype=np.int64)
        self.where[counts == 1] = source[starts[counts == 1]]
        # groups: their entries' value indices (slots with c > 1 entries: c columns)
        self.groups = []
        offset = index.size + 1
        for c in sorted(set(counts[counts > 1].tolist()), reverse=True):
            slots = np.flatnonzero(counts == c)
            self.groups.append(source[starts[slots][:, None] + np.arange(c)[None, :]])
            self.where[slots] = offset + np.arange(slots.size)
            offset += slots.size

    def __call__(self, values) -> jax.Array:
        # Real values sum in float64, complex ones in complex128.
        flat = jnp.asarray(values)
        flat = flat.astype(jnp.promote_types(flat.dtype, jnp.float64)).reshape(self.num_values)

        def gather(array, index):  # the indices were checked when planned
            return array.at[index].get(mode="promise_in_bounds")

        parts = [flat, jnp.zeros(1, flat.dtype)]
        for entries in self.groups:
            if entries.shape[1] > _GATHERS_PER_GROUP:
                # A few slots with many entries (a supply node's row): one
                # gather of all of them and a sum along the long axis.
                parts.append(jnp.sum(gather(flat, entries), axis=1))
            else:
                summed = gather(flat, entries[:, 0])
                for k in range(1, entries.shape[1]):
                    summed = summed + gather(flat, entries[:, k])
                parts.append(summed)
        return gather(jnp.concatenate(parts), self.where)


class SystemAssembly:
    """:func:`add_to_system` with the indices fixed and planned once.

    Built from the same arguments but the result, it sums a compact result
    (of the devices the indices describe, e.g. a batch with its
    :class:`StampingMaps`) into the same :class:`SystemContribution`, equal
    up to the order of the additions; by gathers rather than scatter-adds,
    which makes it several times faster on the CPU for large circuits."""

    def __init__(self, equation_index: ArrayLike, resist_index: ArrayLike, react_index: ArrayLike,
                 num_equations: int, num_resist_slots: int, num_react_slots: int):
        self._sums = (_PlannedSum(equation_index, num_equations),
                      _PlannedSum(resist_index, num_resist_slots),
                      _PlannedSum(react_index, num_react_slots))

    def __call__(self, result: CompactEvaluation) -> SystemContribution:
        rows, resist, react = self._sums

        def summed(plan, values):
            values = jnp.asarray(values, dtype=jnp.float64)
            if values.size != plan.num_values:
                raise ValueError(f"{values.size} values for indices planned for {plan.num_values}")
            return plan(values.reshape(-1))

        return SystemContribution(summed(rows, result.currents), summed(rows, result.charges),
                                  summed(resist, result.resist_jacobian),
                                  summed(react, result.react_jacobian))

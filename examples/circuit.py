"""A small circuit solver on corvel, shared by the examples.

This is example code, not a general-purpose simulator: one device model per
circuit, node voltages as the only unknowns (supplies are fixed node
voltages, not MNA branch currents), backward Euler, plain Newton with step
limiting. It shows the pattern a JAX simulator on corvel follows:

- build the index maps once, on the host: which circuit unknown each device
  node lands on (internal nodes of a device become unknowns of their own,
  nodes the model collapses do not), and where each Jacobian entry goes;
- at every evaluation make one custom call for all devices, then assemble the
  circuit's residuals and Jacobians with segment sums (dense for small
  circuits, a `jax.experimental.sparse.BCOO` matrix for large ones);
- solve with Newton under `jax.lax.stop_gradient`, then take one more,
  differentiable Newton step, so that gradients through a solve are the
  implicit-function ones (-J⁻¹ ∂F/∂p) and the solver loop is never
  differentiated.

Node names are strings; "0" is ground. A `Circuit` is built from the model's
path, one row of terminal node names per device, one row of parameter values
per device and the names of the nodes whose voltages are given (`sources`).
"""

from __future__ import annotations

import os
import pathlib
from typing import Callable, NamedTuple, Sequence

import numpy as np

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
from jax.experimental import sparse  # noqa: E402
from jax.experimental.sparse.linalg import spsolve  # noqa: E402

import corvel  # noqa: E402
import corvel.jax  # noqa: E402

GROUND = "0"
PACKAGED_MOSFET = pathlib.Path(corvel.__file__).parent / "models" / "mosfet.osdi"
# The real transistor library, used when present (never required).
REAL_MOSFET = pathlib.Path(os.environ.get("CORVEL_SHARED_MODELS", "/work/shared/models")) / "psp103_nqs.osdi"

def param_rows(model: corvel.jax.Model, cards: Sequence[dict]) -> np.ndarray:
    """One parameter row per device from {name: value} (names matched as
    `Model.param_index` does); everything not named stays at the default."""
    rows = np.full((len(cards), model.num_params), np.nan)
    for row, card in zip(rows, cards):
        for name, value in card.items():
            row[model.param_index(name)] = value
    return rows


class System(NamedTuple):
    """The assembled circuit at one point, over the unknowns.

    `currents` and `charges` are the resistive and reactive residuals with
    exact first derivatives with respect to the unknowns and the source
    voltages; `conductances` and `capacitances` are their Jacobians with
    respect to the unknowns (dense arrays or BCOO matrices), constants under
    differentiation."""

    currents: jax.Array
    charges: jax.Array
    conductances: jax.Array | sparse.BCOO
    capacitances: jax.Array | sparse.BCOO


class Circuit:
    """Devices of one model wired to named circuit nodes."""

    def __init__(self, model_path: str | os.PathLike, terminals: Sequence[Sequence[str]],
                 params: np.ndarray, sources: Sequence[str] = (), *, temperature: float = 300.0,
                 sparse_threshold: int = 200):
        self.model = model = corvel.jax.load(model_path, temperature=temperature, analysis="tran")
        terminals = np.asarray(terminals, dtype=object)
        if not isinstance(params, np.ndarray):
            params = param_rows(model, params)
        devices, n = len(terminals), model.num_nodes
        if terminals.shape != (devices, model.num_terminals) or params.shape != (devices, model.num_params):
            raise ValueError("one row of terminals and one row of parameters per device")
        self.devices, self.sources = devices, list(sources)
        self.batch = model.prepare(params)  # set up once, evaluated at every iteration
        mapping = self._node_mapping()

        # Circuit unknowns: every named node that is neither ground nor a
        # source, then each device's own uncollapsed internal nodes.
        named = [name for name in dict.fromkeys(terminals.ravel())
                 if name != GROUND and name not in self.sources]
        self.unknowns = list(named)
        index = {name: k for k, name in enumerate(named)}
        for name in self.sources:
            index[name] = ("source", self.sources.index(name))
        index[GROUND] = ("ground",)
        slot_of = np.empty((devices, n), dtype=object)
        slot_of[:, :model.num_terminals] = np.vectorize(index.__getitem__, otypes=[object])(terminals)
        for k in range(model.num_terminals, n):
            own = mapping[:, k] == k
            for d in np.flatnonzero(own):
                slot_of[d, k] = len(self.unknowns)
                self.unknowns.append(f"{d}:{k}")
        # Collapsed nodes take their representative's slot (representatives
        # come first, so one pass in node order suffices).
        for k in range(n):
            merged = np.flatnonzero(mapping[:, k] != k)
            for d in merged:
                rep = mapping[d, k]
                slot_of[d, k] = ("ground",) if rep == n else slot_of[d, rep]
        u, s = len(self.unknowns), len(self.sources)
        # Slots: unknowns 0..u-1, sources u..u+s-1, ground u+s.
        def slot(v):
            if isinstance(v, tuple):
                return u + v[1] if v[0] == "source" else u + s
            return v
        self.slots = np.vectorize(slot, otypes=[np.int64])(slot_of)
        self.num_unknowns, self.num_sources = u, s
        self.own_row = mapping == np.arange(n)  # rows the device itself reports
        self._gather = [self._gather_plan(mapping, pairs) for pairs in (
            np.asarray(corvel.get_resist_jac_pairs(model.model_id), dtype=np.int64).reshape(-1, 2),
            np.asarray(corvel.get_react_jac_pairs(model.model_id), dtype=np.int64).reshape(-1, 2))]

        # Jacobian entries: each (device, entry) goes to one structural
        # nonzero of the unknown-by-unknown matrix, to a column of the
        # unknown-by-source block, or nowhere (ground rows or columns).
        self.resist_pairs = np.asarray(corvel.get_resist_jac_pairs(model.model_id), dtype=np.int64).reshape(-1, 2)
        self.react_pairs = np.asarray(corvel.get_react_jac_pairs(model.model_id), dtype=np.int64).reshape(-1, 2)
        cells = [(self.slots[:, pairs[:, 0]], self.slots[:, pairs[:, 1]])
                 for pairs in (self.resist_pairs, self.react_pairs)]
        inner = np.concatenate([(r * u + c)[(r < u) & (c < u)] for r, c in cells])
        pattern = np.unique(inner)  # row-major order, so also CSR order
        self.sparse = u >= sparse_threshold
        self.pattern = np.stack([pattern // u, pattern % u], axis=1)
        self.indptr = np.searchsorted(self.pattern[:, 0], np.arange(u + 1))
        self._positions = []
        for r, c in cells:
            in_matrix = (r < u) & (c < u)
            cell = np.searchsorted(pattern, r * u + c) if self.sparse else r * u + c
            drop = len(pattern) if self.sparse else u * u
            matrix_pos = np.where(in_matrix, cell, drop)
            source_pos = np.where((r < u) & (c >= u) & (c < u + s), r * s + (c - u), u * s)
            self._positions.append((jnp.asarray(matrix_pos), jnp.asarray(source_pos)))

    def _node_mapping(self) -> np.ndarray:
        """Which node each device node is merged into (n for ground, itself if
        not merged), read off the dense results: a merged node's row holds
        V(node) - V(representative) with unit coefficients and no charge."""
        n = self.model.num_nodes
        volts = np.random.default_rng(0).uniform(0.1, 1.0, (self.devices, n))
        currents, conductances, charges, _ = (np.asarray(a) for a in self._dense(jnp.asarray(volts)))
        mapping = np.tile(np.arange(n), (self.devices, 1))
        for k in range(n):
            row = conductances[:, k, :]
            merged = (row[:, k] == 1.0) & (charges[:, k] == 0.0)
            others = row.copy()
            others[:, k] = 0.0
            rep = np.argmin(others, axis=1)
            into_node = merged & (others[np.arange(self.devices), rep] == -1.0) & \
                np.isclose(currents[:, k], volts[:, k] - volts[np.arange(self.devices), rep], rtol=0, atol=1e-15)
            into_ground = merged & np.all(others == 0.0, axis=1) & (currents[:, k] == volts[:, k])
            mapping[into_node, k] = rep[into_node]
            mapping[into_ground, k] = n
        return mapping

    def _dense(self, volts: jax.Array):
        return self.batch.evaluate(volts)[:4]

    def device_outputs(self, volts: jax.Array):
        """One custom call for all devices: currents and charges per device
        node, resistive and reactive Jacobian values in the model's entry order."""
        currents, conductances, charges, capacitances = self._dense(volts)
        return (currents, charges, self._entry_values(conductances, self._gather[0]),
                self._entry_values(capacitances, self._gather[1]))

    def _gather_plan(self, mapping: np.ndarray, pairs: np.ndarray):
        """Where each entry's value sits in the dense rows: at its
        representative cell, once per cell (the dense rows already summed the
        entries that collapsing puts on one cell), nowhere if on ground."""
        n = self.model.num_nodes
        rows, cols = mapping[:, pairs[:, 0]], mapping[:, pairs[:, 1]]
        key = rows * (n + 1) + cols
        order = np.argsort(key, axis=1, kind="stable")
        ordered = np.take_along_axis(key, order, axis=1)
        first_sorted = np.ones_like(ordered, dtype=bool)
        first_sorted[:, 1:] = ordered[:, 1:] != ordered[:, :-1]
        keep = np.zeros_like(first_sorted)
        np.put_along_axis(keep, order, first_sorted, axis=1)
        keep &= (rows < n) & (cols < n)
        return jnp.asarray(np.minimum(rows, n - 1)), jnp.asarray(np.minimum(cols, n - 1)), jnp.asarray(keep)

    def _entry_values(self, dense, plan):
        rows, cols, keep = plan
        values = dense[jnp.arange(dense.shape[0])[:, None], rows, cols]
        return jnp.where(keep, values, 0.0)

    def evaluate(self, x: jax.Array, u: jax.Array) -> System:
        """The circuit at unknowns `x` with source voltages `u`."""
        u = jnp.asarray(u, dtype=jnp.float64).reshape(self.num_sources)
        return self.assemble(self.device_outputs(self.device_voltages(x, u)), x, u)

    def device_voltages(self, x: jax.Array, u: jax.Array) -> jax.Array:
        """Every device node's voltage, (devices, nodes), as constants."""
        volts_all = jnp.concatenate([x, u, jnp.zeros(1)])
        return jax.lax.stop_gradient(volts_all)[self.slots]

    def assemble(self, outputs, x: jax.Array, u: jax.Array) -> System:
        """The circuit's residuals and Jacobians from the devices' outputs, by
        segment sums over the index maps (no loop over devices)."""
        currents, charges, g, c = outputs
        nu, ns = self.num_unknowns, self.num_sources
        slots = jnp.asarray(self.slots.ravel())
        own = jnp.asarray(self.own_row)

        def rows(values):
            return jax.ops.segment_sum(jnp.where(own, values, 0.0).ravel(), slots, nu + ns + 1)[:nu]

        def matrices(values, positions):
            matrix_pos, source_pos = positions
            if self.sparse:
                data = jax.ops.segment_sum(values.ravel(), matrix_pos.ravel(), len(self.pattern) + 1)[:-1]
                matrix = sparse.BCOO((data, jnp.asarray(self.pattern)), shape=(nu, nu),
                                     indices_sorted=True, unique_indices=True)
            else:
                matrix = jax.ops.segment_sum(values.ravel(), matrix_pos.ravel(), nu * nu + 1)[:-1].reshape(nu, nu)
            block = jax.ops.segment_sum(values.ravel(), source_pos.ravel(), nu * ns + 1)[:-1].reshape(nu, ns)
            return matrix, block

        G, Gs = matrices(g, self._positions[0])
        C, Cs = matrices(c, self._positions[1])
        # Exact values, and first derivatives through the Jacobians.
        dx, du = x - jax.lax.stop_gradient(x), u - jax.lax.stop_gradient(u)
        i = rows(currents) + G @ dx + Gs @ du
        q = rows(charges) + C @ dx + Cs @ du
        return System(i, q, G, C)

    def solve_linear(self, matrix, rhs):
        """Solves matrix · x = rhs for a dense matrix, or for a BCOO matrix
        built from this circuit's matrices (BCOO addition concatenates their
        entries: every block of the sum carries the circuit's pattern)."""
        if self.sparse:
            data = matrix.data.reshape(-1, len(self.pattern)).sum(axis=0)
            return spsolve(data, jnp.asarray(self.pattern[:, 1], dtype=jnp.int32),
                           jnp.asarray(self.indptr, dtype=jnp.int32), rhs)
        return jnp.linalg.solve(matrix, rhs)


def newton(circuit: Circuit, equations: Callable, x0: jax.Array, params, *, tol: float = 1e-9,
           max_iter: int = 50, max_step: float = 0.5):
    """Solves equations(x, params) = (residual, jacobian, aux) = 0 from x0.

    Returns the solution, the number of Newton iterations and the `aux` of the
    last evaluation. The iteration runs on constants; the solution comes from
    one more Newton step taken on the traced `params`, so its derivatives with
    respect to them are the implicit-function ones (-J⁻¹ ∂F/∂p) and the loop
    itself is never differentiated."""
    fixed = jax.lax.stop_gradient(params)

    def body(state):
        x, _, k = state
        r, jac, _ = equations(x, fixed)
        dx = circuit.solve_linear(jac, -r)
        big = jnp.max(jnp.abs(dx))
        dx = dx * jnp.minimum(1.0, max_step / jnp.maximum(big, 1e-300))  # step limiting
        return x + dx, big, k + 1

    def more(state):
        _, big, k = state
        return (big > tol) & (k < max_iter)

    x, _, iterations = jax.lax.while_loop(
        more, body, (jax.lax.stop_gradient(x0), jnp.asarray(jnp.inf), 0))
    r, jac, aux = equations(x, params)
    return x - circuit.solve_linear(jax.lax.stop_gradient(jac), r), iterations, aux


def dc_equations(circuit: Circuit):
    """Kirchhoff's current law at every unknown, for `newton` (params = sources)."""

    def equations(x, sources):
        system = circuit.evaluate(x, sources)
        return system.currents, system.conductances, system

    return equations


def transient(circuit: Circuit, x0: jax.Array, sources: jax.Array, step: float, steps: int):
    """Backward Euler from x0 with constant sources: at every step Newton solves
    (q(x) - q_prev)/h + i(x) = 0. Returns the unknowns after each step and the
    Newton iterations each step took; differentiable with respect to x0 and
    the sources (forward or reverse mode)."""

    def equations(x, params):
        u, q_prev = params
        system = circuit.evaluate(x, u)
        residual = (system.charges - q_prev) / step + system.currents
        jacobian = system.capacitances / step + system.conductances
        return residual, jacobian, system

    def advance(carry, _):
        x, q = carry
        x, iterations, system = newton(circuit, equations, x, (sources, q))
        # The charges at the new point, with the derivative C·dx of the
        # correction step (their value moves by C·Δx ≈ 0 at convergence).
        q = system.charges + system.capacitances @ (x - jax.lax.stop_gradient(x))
        return (x, q), (x, iterations)

    q0 = circuit.evaluate(x0, sources).charges
    _, (xs, iterations) = jax.lax.scan(advance, (x0, q0), None, length=steps)
    return xs, iterations

"""A small circuit solver on corvel, shared by the examples.

This is example code, not a general-purpose simulator: one device model per
circuit, node voltages as the only unknowns (supplies are fixed node
voltages, not MNA branch currents), backward Euler, plain Newton with step
limiting. It shows the pattern a JAX simulator on corvel follows:

- build the index maps once, on the host: which circuit unknown each device
  node lands on (internal nodes of a device become unknowns of their own,
  nodes the model collapses do not), and where each Jacobian entry goes;
- set the devices up once (`Model.prepare` gives a `Batch`); at every
  evaluation make one compact call for all devices
  (`Batch.evaluate(..., compact=True)`), then sum the results into the
  circuit's residuals and Jacobian values with `corvel.jax.add_to_system`
  (a dense matrix for small circuits, a `jax.experimental.sparse.BCOO`
  matrix for large ones);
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
from shared_models import shared_model  # noqa: E402

GROUND = "0"
PACKAGED_MOSFET = pathlib.Path(corvel.__file__).parent / "models" / "mosfet.osdi"
# The real transistor library beside the repository, used when present (never required).
REAL_MOSFET = shared_model("psp103_nqs.osdi")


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
    """Devices of one model wired to named circuit nodes.

    `gmin` adds a conductance from every unknown to ground, as SPICE
    simulators do, for models with equations that have no resistive part."""

    def __init__(self, model_path: str | os.PathLike, terminals: Sequence[Sequence[str]],
                 params, sources: Sequence[str] = (), *, temperature: float = 300.0,
                 version: int = 4, gmin: float = 0.0, sparse_threshold: int = 200):
        self.model = model = corvel.jax.load(model_path, temperature=temperature, analysis="tran",
                                             version=version)
        terminals = np.asarray(terminals, dtype=object)
        if not isinstance(params, np.ndarray):
            params = param_rows(model, params)
        devices, n, t = len(terminals), model.num_nodes, model.num_terminals
        if terminals.shape != (devices, t) or params.shape != (devices, model.num_params):
            raise ValueError("one row of terminals and one row of parameters per device")
        self.devices, self.sources, self.params = devices, list(sources), params
        # The devices, set up once and freed with the circuit. Traced code
        # closes over the batch: its handle ids enter as a constant. Node k
        # of device d is merged into mapping[d, k] (num_nodes: ground).
        self.batch = model.prepare(params)
        mapping = self.batch.node_mapping

        # Slots: circuit unknowns first (named nodes, then each device's own
        # uncollapsed internal nodes), then the sources, then ground.
        self.unknowns = [name for name in dict.fromkeys(terminals.ravel())
                         if name != GROUND and name not in self.sources]
        code = {name: k for k, name in enumerate(self.unknowns)}
        code.update({name: -2 - j for j, name in enumerate(self.sources)})
        code[GROUND] = -1
        slots = np.zeros((devices, n), dtype=np.int64)
        slots[:, :t] = np.vectorize(code.__getitem__, otypes=[np.int64])(terminals)
        for k in range(t, n):
            own = np.flatnonzero(mapping[:, k] == k)
            slots[own, k] = len(self.unknowns) + np.arange(len(own))
            self.unknowns += [f"{d}.{model.nodes[k]}" for d in own]
        for k in range(n):  # a merged node takes its representative's slot (an earlier node)
            merged = np.flatnonzero(mapping[:, k] != k)
            rep = mapping[merged, k]
            slots[merged, k] = np.where(rep == n, -1, slots[merged, np.minimum(rep, n - 1)])
        u, s = len(self.unknowns), len(self.sources)
        slots = np.where(slots >= 0, slots, np.where(slots == -1, u + s, u + (-2 - slots)))
        self.slots, self.num_unknowns, self.num_sources = slots, u, s
        self.own_row = mapping == np.arange(n)  # a merged node's own row is not a device equation
        # Each device row goes to its unknown's equation, or nowhere (-1): a
        # source or ground row, or a merged node's row.
        self._equation = np.where(self.own_row & (slots < u), slots, -1)

        # Jacobian entries: each (device, entry) goes to one value of the
        # global array, laid out as the unknown-by-unknown matrix's values
        # (its structural nonzeros when sparse, row-major when dense), then
        # the unknown-by-source block, or nowhere (a ground row or column).
        cells = [(slots[:, pairs[:, 0]], slots[:, pairs[:, 1]]) for pairs in (
            np.asarray(model.resist_pairs, dtype=np.int64).reshape(-1, 2),
            np.asarray(model.react_pairs, dtype=np.int64).reshape(-1, 2))]
        diagonal = np.arange(u) * (u + 1)  # always stored: gmin goes there
        pattern = np.unique(np.concatenate([diagonal] + [(r * u + c)[(r < u) & (c < u)] for r, c in cells]))
        self.sparse, self.gmin = u >= sparse_threshold, gmin
        self.pattern = np.stack([pattern // u, pattern % u], axis=1)  # row-major, so CSR order
        self.indptr = np.searchsorted(self.pattern[:, 0], np.arange(u + 1))
        self._matrix_size = len(pattern) if self.sparse else u * u
        self._diagonal = np.searchsorted(pattern, diagonal) if self.sparse else diagonal
        self._entries = []
        for r, c in cells:
            cell = np.searchsorted(pattern, r * u + c) if self.sparse else r * u + c
            source = self._matrix_size + r * s + (c - u)
            to_matrix, to_source = (r < u) & (c < u), (r < u) & (c >= u) & (c < u + s)
            self._entries.append(np.select([to_matrix, to_source], [cell, source], -1))

    def evaluate(self, x: jax.Array, u: jax.Array) -> System:
        """The circuit at unknowns `x` with source voltages `u`."""
        u = jnp.asarray(u, dtype=jnp.float64).reshape(self.num_sources)
        return self.assemble(self.device_outputs(self.device_voltages(x, u)), x, u)

    def device_voltages(self, x: jax.Array, u: jax.Array) -> jax.Array:
        """Every device node's voltage, (devices, nodes), as constants."""
        volts_all = jnp.concatenate([x, u, jnp.zeros(1)])
        return jax.lax.stop_gradient(volts_all)[self.slots]

    def device_outputs(self, volts: jax.Array) -> corvel.jax.CompactEvaluation:
        """All devices at once, one custom call: per device its currents and
        charges per node and its Jacobian values in the model's entry order."""
        return self.batch.evaluate(volts, compact=True)

    def assemble(self, outputs: corvel.jax.CompactEvaluation, x: jax.Array, u: jax.Array) -> System:
        """The circuit's residuals and Jacobians from the devices' outputs,
        summed over the index maps by `add_to_system` (no loop over devices)."""
        nu, ns, size = self.num_unknowns, self.num_sources, self._matrix_size
        total = corvel.jax.add_to_system(outputs, self._equation, *self._entries, nu,
                                         size + nu * ns, size + nu * ns)

        def matrices(values, diagonal=0.0):
            data = values[:size].at[self._diagonal].add(diagonal)
            if self.sparse:
                matrix = sparse.BCOO((data, jnp.asarray(self.pattern)), shape=(nu, nu),
                                     indices_sorted=True, unique_indices=True)
            else:
                matrix = data.reshape(nu, nu)
            return matrix, values[size:].reshape(nu, ns)

        G, Gs = matrices(total.conductances, self.gmin)
        C, Cs = matrices(total.capacitances)
        # Exact values, and first derivatives through the Jacobians.
        dx, du = x - jax.lax.stop_gradient(x), u - jax.lax.stop_gradient(u)
        i = total.currents + self.gmin * jax.lax.stop_gradient(x) + G @ dx + Gs @ du
        q = total.charges + C @ dx + Cs @ du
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

"""The examples' circuit solver as it was before corvel.circuit, kept unchanged
as the baseline of benchmarks/ring_oscillator.py: its Newton iteration is
timed beside corvel.circuit's in the same run.

Its own description follows.

A small circuit solver on corvel, shared by the examples.

This is example code, not a general-purpose simulator: one device model per
circuit, node voltages as the only unknowns (supplies are fixed node
voltages, not MNA branch currents), backward Euler, plain Newton with step
limiting. It shows the pattern a JAX simulator on corvel follows:

- take the index maps once, on the host, from `corvel.jax.stamping_maps`:
  which circuit unknown each device node lands on (internal nodes of a
  device become unknowns of their own, nodes the model collapses do not),
  where each Jacobian entry goes, and the sparsity pattern;
- set the devices up once (`Model.prepare` gives a `Batch`); at every
  evaluation make one compact call for all devices
  (`Batch.evaluate(..., compact=True)`), then sum the results into the
  circuit's residuals and Jacobian values with `corvel.jax.SystemAssembly`
  (`add_to_system` with its index maps planned once), as a
  `jax.experimental.sparse.BCOO` matrix (or a dense one for tiny circuits);
- solve sparse systems with KLU inside XLA (klujax, `pip install
  "corvel[examples]"`): the pattern analysed once, the Newton iterations
  refactorised with a kept pivot order;
- solve with Newton under `jax.lax.stop_gradient`, then take one more,
  differentiable Newton step, so that gradients through a solve are the
  implicit-function ones (-J⁻¹ ∂F/∂p) and the solver loop is never
  differentiated.

Node names are strings; "0" is ground. A `Circuit` is built from the model's
path, one row of terminal node names per device, one row of parameter values
per device and the names of the nodes whose voltages are given (`sources`).
"""

from __future__ import annotations

import copy
import os
import pathlib
from functools import partial
from typing import Callable, NamedTuple, Sequence

import numpy as np

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
from jax.experimental import sparse  # noqa: E402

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


def linearised(product: Callable, value: jax.Array, matrix, source_matrix: jax.Array,
               x: jax.Array, u: jax.Array):
    """`value` with product(matrix, dx) + source_matrix·du added to its
    derivative: the products are computed only when something differentiates."""
    return _attach(product, value, jax.lax.stop_gradient(matrix), jax.lax.stop_gradient(source_matrix), x, u)


@partial(jax.custom_jvp, nondiff_argnums=(0,))
def _attach(product, value, matrix, source_matrix, x, u):
    return value


def _attach_jvp(product, primals, tangents):
    value, matrix, source_matrix, x, u = primals
    dvalue, _, _, dx, du = tangents
    # Tangents known to be zero (x inside Newton's loop, constant sources)
    # cost no product: a sparse product is a pass over every nonzero.
    terms = [t for t in (dvalue, None if _zero(dx) else product(matrix, dx),
                         None if _zero(du) else source_matrix @ du) if not _zero(t)]
    return value, sum(terms[1:], terms[0]) if terms else jnp.zeros_like(value)


_attach.defjvp(_attach_jvp, symbolic_zeros=True)


def _zero(tangent) -> bool:
    return tangent is None or isinstance(tangent, jax.custom_derivatives.SymbolicZero)


class Circuit:
    """Devices of one model wired to named circuit nodes.

    `gmin` adds a conductance from every unknown to ground, as SPICE
    simulators do, for models with equations that have no resistive part.

    Samples: with `params` of shape (samples, devices, num_params) the
    circuit stands for that many copies of itself with their own parameters
    (and `device_temperatures`, kelvin, per sample and device), all set up
    as one batch. Its code is still written for one sample; map it over the
    samples with `jax.vmap` (every evaluation is then one call for all of
    them, and the sparse solves are factorised in lockstep by
    `corvel.jax.LockstepLU`). `shards`: the batch split into that many
    handles of whole samples, for `jax.shard_map` (see `with_batch`)."""

    def __init__(self, model_path: str | os.PathLike, terminals: Sequence[Sequence[str]],
                 params, sources: Sequence[str] = (), *, temperature: float = 300.0,
                 version: int = 4, gmin: float = 0.0, sparse_threshold: int = 0,
                 device_temperatures=None, shards: int = 1):
        self.model = model = corvel.jax.load(model_path, temperature=temperature, analysis="tran",
                                             version=version)
        terminals = np.asarray(terminals, dtype=object)
        if not isinstance(params, np.ndarray):
            params = param_rows(model, params)
        devices, n, t = len(terminals), model.num_nodes, model.num_terminals
        self.samples = params.shape[0] if params.ndim == 3 else None
        if terminals.shape != (devices, t) or params.shape[-2:] != (devices, model.num_params):
            raise ValueError("one row of terminals and one row of parameters per device")
        self.devices, self.sources, self.params = devices, list(sources), params
        # The devices, set up once and freed with the circuit. Traced code
        # closes over the batch: its handle ids enter as a constant. Node k
        # of device d is merged into mapping[d, k] (num_nodes: ground).
        # Samples in handles that do not divide them are padded with copies.
        if self.samples:
            temperatures = device_temperatures
            if temperatures is not None and np.size(temperatures) == params.shape[0] * params.shape[1]:
                temperatures = np.reshape(temperatures, params.shape[:2])
            self.batch = corvel.jax.SampleBatch.prepare(model, params, shards=shards, temperature=temperatures)
        else:
            temperatures = None if device_temperatures is None else np.ravel(device_temperatures)
            self.batch = model.prepare(params, temperature=temperatures, shards=shards)
        mapping = self.batch.node_mapping

        # The index maps, from the library: named nodes are the first
        # unknowns, each device's uncollapsed internal nodes come after them.
        named = [name for name in dict.fromkeys(terminals.ravel())
                 if name != GROUND and name not in self.sources]
        code = {name: k for k, name in enumerate(named)}
        code.update({name: corvel.jax.source_slot(j) for j, name in enumerate(self.sources)})
        code[GROUND] = corvel.jax.GROUND
        terminal_slots = np.vectorize(code.__getitem__, otypes=[np.int64])(terminals)
        self.pattern, (maps,) = corvel.jax.stamping_maps(
            [(model, mapping, terminal_slots)], len(named), len(self.sources))
        self.unknowns = named + [f"{d}.{model.nodes[k]}" for d, k in maps.internal]
        u, s = self.pattern.num_unknowns, self.pattern.num_sources
        # Device node k of device d sits at slots[d, k] of [unknowns, sources, 0].
        self.slots, self.num_unknowns, self.num_sources = maps.slots, u, s
        self.own_row = mapping == np.arange(n)  # a merged node's own row is not a device equation
        # The unknown each device node's equation sums into (-1: none).
        self.equation = maps.equation
        self._terms: list[Callable] = []

        # The Jacobians' values: the pattern's nonzeros (sparse) or the
        # row-major u × u matrix (dense), then the unknown-by-source block.
        self.sparse, self.gmin = u >= sparse_threshold, gmin
        nnz = self.pattern.nnz
        if self.sparse:
            self._matrix_size, self._diagonal = nnz, self.pattern.diagonal
            self._entries = [maps.resist, maps.react]
            self._solver = LockstepSolver(self.pattern) if self.samples else KluSolver(self.pattern)
        else:
            cell = np.concatenate([self.pattern.rows * u + self.pattern.cols, u * u + np.arange(u * s)])
            self._matrix_size, self._diagonal = u * u, np.arange(u) * (u + 1)
            self._entries = [np.where(index >= 0, cell[index], -1) for index in (maps.resist, maps.react)]
        self._on_diagonal = np.zeros(self._matrix_size)
        self._on_diagonal[self._diagonal] = 1.0
        self._indices = np.stack([self.pattern.rows, self.pattern.cols], axis=1)
        # The sums into the system, planned once (gathers, no scatter-adds).
        values = self._matrix_size + u * s
        self._assembly = corvel.jax.SystemAssembly(self.equation, *self._entries, u, values, values)

    def with_batch(self, batch) -> "Circuit":
        """This circuit evaluating `batch` instead of its own: inside
        `jax.shard_map`, each shard's part of the circuit's batch."""
        other = copy.copy(self)
        other.batch = batch
        return other

    def index(self, names: str | Sequence[str]):
        """The position of the unknown `names` (one name) among the unknowns,
        or an integer array of positions (several)."""
        if isinstance(names, str):
            return self.unknowns.index(names)
        return np.asarray([self.unknowns.index(name) for name in names], dtype=np.int64)

    def to_unknowns(self, values: jax.Array) -> jax.Array:
        """Per-device-node values (devices, nodes) summed into the unknowns'
        equations over the equation map (nodes on no equation dropped)."""
        rows = np.where(self.equation >= 0, self.equation, self.num_unknowns)
        return jnp.zeros(self.num_unknowns, values.dtype).at[rows].add(values, mode="drop")

    def add_residual_terms(self, terms: Callable) -> None:
        """Adds terms(circuit, volts, inputs) -> (currents, charges), each per
        device node (devices, nodes), or None, to the residuals of every
        evaluation, through the equation map. `circuit` is the circuit
        evaluated (its `batch` the one evaluated, see `with_batch`), `volts`
        its `device_voltages`; `inputs` are what `evaluate` is given after
        the source voltages (u[num_sources:]): a way in for values that only
        the terms read, such as parameters whose tangents they carry. Their
        Jacobians are not added: terms that depend on the voltages need their
        own (see `linearised`)."""
        self._terms.append(terms)

    def newton_matrix(self, system: System, step: float | None = None):
        """The matrix Newton solves with: C/step + G for backward-Euler steps
        of `step`, G for operating points (step None)."""
        if step is None:
            return system.conductances
        return self.combine((1 / step, system.capacitances), (1.0, system.conductances))

    def keep_pivots(self, x, u, step: float | None = None, *, on: "Circuit | None" = None) -> None:
        """Chooses the pivot order of the Newton iterations' sparse solves on
        this circuit's own matrix at the concrete point (x, u): C/step + G for
        backward-Euler steps of `step`, G for operating points. Call it
        before tracing the solver; no effect on dense circuits. `on`: the
        matrix of that circuit instead, one with the same unknowns (the
        nominal circuit of samples, say); without it, a circuit of samples
        takes its first sample's (a batch of one shard only)."""
        if not self.sparse:
            return
        system = (on or self).evaluate(jnp.asarray(x, dtype=jnp.float64), u)
        self._solver.keep_pivots(self.matrix_values(self.newton_matrix(system, step)))

    def evaluate(self, x: jax.Array, u: jax.Array) -> System:
        """The circuit at unknowns `x` with source voltages u[:num_sources]
        (u[num_sources:]: inputs of the added residual terms)."""
        u = jnp.atleast_1d(jnp.asarray(u, dtype=jnp.float64))
        sources, inputs = u[:self.num_sources], u[self.num_sources:]
        volts = self.device_voltages(x, sources)
        system = self.assemble(self.device_outputs(volts), x, sources)
        for terms in self._terms:
            added = terms(self, volts, inputs)
            if added is None:
                continue
            currents, charges = added
            system = system._replace(currents=system.currents + self.to_unknowns(currents),
                                     charges=system.charges + self.to_unknowns(charges))
        return system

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
        summed over the index maps by the planned `SystemAssembly` (no loop over devices)."""
        nu, ns, size = self.num_unknowns, self.num_sources, self._matrix_size
        total = self._assembly(outputs)

        def matrices(values, diagonal=0.0):
            return self.matrix(values[:size] + diagonal * self._on_diagonal), values[size:].reshape(nu, ns)

        G, Gs = matrices(total.conductances, self.gmin)
        C, Cs = matrices(total.capacitances)
        # Exact values; first derivatives through the Jacobians, computed
        # only when differentiated.
        i = linearised(self.product, total.currents + self.gmin * jax.lax.stop_gradient(x), G, Gs, x, u)
        q = linearised(self.product, total.charges, C, Cs, x, u)
        return System(i, q, G, C)

    def matrix(self, values: jax.Array):
        """The matrix with these values: on the pattern (a BCOO matrix) when
        sparse, row-major u × u when dense."""
        if not self.sparse:
            return values.reshape(self.num_unknowns, self.num_unknowns)
        return sparse.BCOO((values, self._indices), shape=(self.num_unknowns,) * 2,
                           indices_sorted=True, unique_indices=True)

    def product(self, matrix, v):
        """matrix · v for a dense matrix or one of this circuit's BCOO matrices."""
        if self.sparse:
            matrix = self.matrix(matrix.data)
        return matrix @ v

    def matrix_values(self, matrix: sparse.BCOO) -> jax.Array:
        """The values on the pattern of one of this circuit's BCOO matrices,
        or of a BCOO sum of them (one block of nnz entries per term). Added
        block by block: XLA runs a reduction over the short axis of
        (terms, nnz) several times slower."""
        blocks = matrix.data.reshape(-1, self.pattern.nnz)
        values = blocks[0]
        for block in blocks[1:]:
            values = values + block
        return values

    def combine(self, *terms):
        """Σ scale · matrix over (scale, matrix) terms, for this circuit's
        matrices: on the pattern the values add up directly (a BCOO sum
        would concatenate the terms' entries and indices)."""
        if not self.sparse:
            return sum(scale * matrix for scale, matrix in terms)
        return self.matrix(sum(scale * self.matrix_values(matrix) for scale, matrix in terms))

    def solve_linear(self, matrix, rhs, *, refactor: bool = False, last: bool = False):
        """Solves matrix · x = rhs for a dense matrix, or for a BCOO matrix
        built from this circuit's matrices (BCOO addition concatenates their
        entries: every block of the sum carries the circuit's pattern).
        Sparse solves refactorise with the kept pivot order; `refactor`:
        not differentiable (the Newton iterations), else differentiable with
        respect to rhs (the closing Newton step; `last` as
        `KluSolver.closing_solve` takes it)."""
        if self.sparse:
            values = self.matrix_values(matrix)
            if refactor:
                return self._solver.refactor_solve(values, rhs)
            return self._solver.closing_solve(values, rhs, last=last)
        return jnp.linalg.solve(matrix, rhs)


class Klu:
    """The few KLU calls the solver makes, on klujax's public functions
    (klujax is optional: pip install "corvel[examples]"; pyproject.toml pins
    the versions this adapter was tested with). One pattern, sorted by row,
    then column, analysed once; factorisations are handles (uint64 arrays)
    that live as long as the adapter."""

    def __init__(self, pattern: corvel.jax.SystemPattern):
        import klujax

        self._klujax, self.size = klujax, pattern.num_unknowns
        self.rows = jnp.asarray(pattern.rows, dtype=jnp.int32)
        self.cols = jnp.asarray(pattern.cols, dtype=jnp.int32)
        self._owners = [klujax.analyze(self.rows, self.cols, self.size)]
        self.symbolic = jnp.asarray(self._owners[0].raw, dtype=jnp.uint64)

    def factor(self, values) -> jax.Array:
        """A factorisation of concrete `values` (with KLU's pivot search)."""
        numeric = self._klujax.factor(self.rows, self.cols, jnp.asarray(values, dtype=jnp.float64),
                                      self.symbolic)
        self._owners.append(numeric)  # compiled code may hold any handle made so far
        return jnp.asarray(numeric.as_list(), dtype=jnp.uint64)

    def solve(self, values, b, *, transposed: bool = False):
        """A fresh factorisation of `values`, then a solve (transposed: with Aᵀ)."""
        solve = self._klujax.tsolve_with_symbol if transposed else self._klujax.solve_with_symbol
        return solve(self.rows, self.cols, values, b, self.symbolic)

    def refactor_solve(self, numeric, values, b):
        """Refactorises `numeric` with `values` (its pivot order kept) and
        solves; returns the solution and the handle as the refactorisation
        leaves it (solves given that handle run after it)."""
        return self._klujax.refactor_and_solve(self.rows, self.cols, values, b, numeric, self.symbolic)

    def solve_factored(self, numeric, b):
        """A solve with the factorisation `numeric` as it is."""
        return self._klujax.solve_with_numeric(numeric, b, self.symbolic)


def dominant_values(pattern: corvel.jax.SystemPattern) -> np.ndarray:
    """A diagonally dominant matrix on the pattern, the solvers' pivots until
    keep_pivots sees a real matrix: its pivots are the diagonal, right for
    nodal matrices with gmin and C/h on it."""
    counts = np.diff(pattern.indptr)
    return np.where(pattern.rows == pattern.cols, 2.0 * counts[pattern.rows], -1.0)


class KluSolver:
    """Sparse LU inside XLA (KLU through the `Klu` adapter).

    The pattern (sorted by row, then column: the order klujax wants) is
    analysed once, here, on the host: KLU's ordering and block triangular
    form. Three solves:

    - `solve` factorises the values afresh (with pivoting) and solves, in one
      custom call; differentiable through `jax.lax.custom_linear_solve` (a
      tangent is one more solve, a cotangent one transposed solve);
    - `refactor_solve` reuses the pivot order of a factorisation kept here
      (KLU's refactorisation: no pivot search, no allocation) and solves: the
      cheap solve of the Newton iterations, which only need to converge,
      never differentiated, and not for vmap (the kept factorisation is one);
    - `closing_solve`: the value of `refactor_solve`, the derivatives of
      `solve`, for Newton's closing step.

    `keep_pivots` chooses the kept pivot order on a real matrix.
    """

    def __init__(self, pattern: corvel.jax.SystemPattern):
        self._klu, self.size = Klu(pattern), pattern.num_unknowns
        self.rows, self.cols = self._klu.rows, self._klu.cols
        self.keep_pivots(dominant_values(pattern))

    def keep_pivots(self, values) -> None:
        """Factorises `values` (concrete, on the pattern) afresh, with KLU's
        pivot search, and keeps the factorisation for `refactor_solve`. Give
        it a matrix like the ones the Newton iterations will solve: pivots
        chosen on a real circuit matrix keep the refactorised solves exact,
        where the default ones (the diagonal) lose digits on rows whose
        diagonal is weak, and Newton then needs more iterations. Call it
        before tracing: traced code holds the kept factorisation it saw."""
        self._numeric = self._klu.factor(values)

    def solve(self, values, rhs, *, refactored=None):
        """Solves with a fresh factorisation of `values`, differentiable with
        respect to `rhs`. With `refactored`, the numeric handle that a
        refactorisation of these same values returned (see `_refactor`), the
        solve reads that factorisation instead: a tangent taken right after
        the refactorisation costs only the triangular solves. Transposed
        solves (reverse mode) always factorise afresh: they run after later
        steps have refactorised the kept factorisation again. Reverse mode
        over reverse mode would transpose them back into reads of the kept
        factorisation, long after: not supported with `refactored`."""
        values = jax.lax.stop_gradient(values)
        klu, rows, cols = self._klu, self.rows, self.cols

        def matvec(x):
            return jax.ops.segment_sum(values * x[cols], rows, num_segments=self.size,
                                       indices_are_sorted=True)

        def solve(_, b):
            if refactored is None:
                return klu.solve(values, b)
            # The handle comes out of the refactorisation: this solve is ordered after it.
            return klu.solve_factored(refactored, b)

        def transpose_solve(_, b):
            return klu.solve(values, b, transposed=True)

        return jax.lax.custom_linear_solve(matvec, rhs, solve, transpose_solve)

    def closing_solve(self, values, rhs, *, last: bool = False):
        """`solve`, its value from the kept factorisation refactorised (as
        `refactor_solve`): Newton's closing step costs a refactorisation
        instead of a pivot search. Its derivatives come from `solve`, a
        factorisation of their own, so that no derivative reads the kept one
        (later solves refactorise it, and nothing orders them after a
        tangent). `last`: no solve with this solver follows in the same loop
        iteration or computation (a time step of `transient`: the next step
        starts after this one ends), so forward-mode tangents may read the
        refactorisation just made, a triangular solve instead of a
        factorisation; cotangents still factorise afresh."""
        return _closing_solve(self, last, jax.lax.stop_gradient(values), rhs)

    def refactor_solve(self, values, rhs):
        return self._refactor(values, rhs)[0]

    def _refactor(self, values, rhs):
        """Refactorises the kept factorisation with `values` and solves; returns
        the solution and the kept factorisation's handle as the
        refactorisation leaves it (solves given that handle run after it)."""
        values, rhs = jax.lax.stop_gradient(values), jax.lax.stop_gradient(rhs)
        return self._klu.refactor_solve(self._numeric, values, rhs)


class LockstepSolver:
    """The solver of a circuit's samples: `corvel.jax.LockstepLU`, its pivot
    order chosen on a matrix by `keep_pivots` (until then, on a diagonally
    dominant one on the pattern, as `KluSolver` starts). Every solve
    factorises with that order: the Newton iterations' and the closing
    step's (differentiable with respect to the right-hand side)."""

    def __init__(self, pattern: corvel.jax.SystemPattern):
        self.pattern = pattern
        self.keep_pivots(dominant_values(pattern))

    def keep_pivots(self, values) -> None:
        p = self.pattern
        self._lu = corvel.jax.LockstepLU(p.rows, p.cols, p.num_unknowns, np.asarray(values))

    def refactor_solve(self, values, rhs):
        return self._lu.solve(jax.lax.stop_gradient(values), jax.lax.stop_gradient(rhs))

    def closing_solve(self, values, rhs, *, last: bool = False):
        return self._lu.solve(values, rhs)


@partial(jax.custom_jvp, nondiff_argnums=(0, 1))
def _closing_solve(solver: KluSolver, last: bool, values, rhs):
    return solver.refactor_solve(values, rhs)


@_closing_solve.defjvp
def _closing_solve_jvp(solver, last, primals, tangents):
    values, rhs = primals
    x, refactored = solver._refactor(values, rhs)
    return x, solver.solve(values, tangents[1], refactored=refactored if last else None)


def newton(circuit: Circuit, equations: Callable, x0: jax.Array, params, *, tol: float = 1e-9,
           max_iter: int = 50, max_step: float = 0.5, last: bool = False):
    """Solves equations(x, params) = (residual, jacobian, aux) = 0 from x0.

    Returns the solution, the number of Newton iterations and the `aux` of the
    last evaluation. The iteration runs on constants; the solution comes from
    one more Newton step taken on the traced `params`, so its derivatives with
    respect to them are the implicit-function ones (-J⁻¹ ∂F/∂p) and the loop
    itself is never differentiated. `last`: no other solve of this circuit
    follows in the same loop iteration (see `KluSolver.closing_solve`)."""
    fixed = jax.lax.stop_gradient(params)

    def body(state):
        x, _, k = state
        r, jac, _ = equations(x, fixed)
        dx = circuit.solve_linear(jac, -r, refactor=True)
        big = jnp.max(jnp.abs(dx))
        dx = dx * jnp.minimum(1.0, max_step / jnp.maximum(big, 1e-300))  # step limiting
        return x + dx, big, k + 1

    def more(state):
        _, big, k = state
        return (big > tol) & (k < max_iter)

    x, _, iterations = jax.lax.while_loop(
        more, body, (jax.lax.stop_gradient(x0), jnp.asarray(jnp.inf), 0))
    r, jac, aux = equations(x, params)
    return x - circuit.solve_linear(jax.lax.stop_gradient(jac), r, last=last), iterations, aux


def dc_equations(circuit: Circuit):
    """Kirchhoff's current law at every unknown, for `newton` (params = sources)."""

    def equations(x, sources):
        system = circuit.evaluate(x, sources)
        return system.currents, system.conductances, system

    return equations


def backward_euler(circuit: Circuit, system: System, q_prev: jax.Array, step: float):
    """A backward-Euler step's residual (q(x) - q_prev)/h + i(x) and its Newton matrix C/h + G."""
    return (system.charges - q_prev) / step + system.currents, circuit.newton_matrix(system, step)


def transient(circuit: Circuit, x0: jax.Array, sources: jax.Array, step: float, steps: int, *,
              probes: Sequence[int] | None = None, tol: float = 1e-4):
    """Backward Euler from x0 with constant sources: at every step Newton solves
    (q(x) - q_prev)/h + i(x) = 0. Returns the unknowns after each step (only
    those listed in `probes`, when given: a long transient of a large circuit
    does not fit in memory whole) and the Newton iterations each step took;
    differentiable with respect to x0 and the sources (forward or reverse
    mode).

    Newton starts each step from the parabola through the last three points
    (2.3 iterations per step where the straight line through two took 2.5,
    PSP ring oscillator) and iterates until its correction is below `tol`
    volts; the differentiable Newton step that ends every solve then takes
    the error from about the next correction's size (quadratic convergence:
    ~1e-9 V after a 1e-4 V correction) to rounding. A stricter `tol` costs
    an iteration per step and changes the waveform by rounding only. Forward
    -mode tangents reuse each step's closing refactorisation (see
    `KluSolver.closing_solve`)."""
    probes = slice(None) if probes is None else np.asarray(probes, dtype=np.int64)

    def equations(x, params):
        u, q_prev = params
        system = circuit.evaluate(x, u)
        return *backward_euler(circuit, system, q_prev, step), system

    def advance(carry, _):
        x, x_before, x_before2, q = carry
        guess = 3.0 * (x - x_before) + x_before2  # the parabola through the last three points
        x_new, iterations, system = newton(circuit, equations, guess, (sources, q), tol=tol, last=True)
        # The charges at the new point, with the derivative C·dx of the
        # correction step (their value moves by C·Δx ≈ 0 at convergence).
        q = linearised(circuit.product, system.charges, system.capacitances,
                       jnp.zeros((circuit.num_unknowns, 0)), x_new, jnp.zeros(0))
        return (x_new, x, x_before, q), (x_new[probes], iterations)

    q0 = circuit.evaluate(x0, sources).charges
    _, (xs, iterations) = jax.lax.scan(advance, (x0, x0, x0, q0), None, length=steps)
    return xs, iterations

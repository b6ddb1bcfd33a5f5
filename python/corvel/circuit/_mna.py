"""Modified nodal analysis: a circuit's unknowns, its sparsity pattern and its equations.

The unknowns are the named nodes' voltages, then the branch currents of
voltage sources, inductors and E/H sources, then the devices' internal nodes
(as the models keep them). The equations are F(x) + dQ(x)/dt = 0 with

    F = i_dev(x) + G_lin x + b(t),   Q = q_dev(x) + C_lin x,

summed over one sparsity pattern: the devices' entries (from the stamping
maps of `corvel.jax`), the linear elements' and the diagonal. Element values
enter through a vector ``lin`` computed from the analysis' parameters, so
derivatives with respect to them come from JAX itself; the devices'
derivatives with respect to the unknowns are attached from their Jacobians.
"""

from __future__ import annotations

import dataclasses
import math
from functools import partial
from typing import NamedTuple

import numpy as np

import jax
import jax.numpy as jnp

import corvel.jax as cj
from corvel.jax._assembly import _PlannedSum

from ._circuit import Circuit, Element
from ._errors import CircuitError

BOLTZMANN = 1.380649e-23


class Evaluated(NamedTuple):
    """The circuit at one point: residuals and Jacobian values on the pattern."""

    currents: jax.Array         # (n,) F: resistive residual, sources included
    charges: jax.Array          # (n,) Q
    conductances: jax.Array     # (nnz,) dF/dx
    capacitances: jax.Array     # (nnz,) dQ/dx
    limit_currents: jax.Array   # (n,) what limiting moved F by (0 without limiting)
    limit_charges: jax.Array    # (n,)
    state: tuple                # each model's new state
    limited: jax.Array          # () bool: some device limited its voltages


class _Group(NamedTuple):
    model: cj.Model
    batch: object               # Batch or SampleBatch
    slots: np.ndarray           # (devices, num_nodes) into [x, 0]
    rows: _PlannedSum
    resist: _PlannedSum
    react: _PlannedSum
    names: tuple[str, ...]
    params: np.ndarray          # the parameter rows it was set up with, (devices, P) or (K, devices, P)
    temps: np.ndarray           # kelvin, per device (and sample)


class System:
    """A circuit compiled for simulation (built once, on the host).

    ``unknowns`` names every unknown (node names, ``name#branch`` for branch
    currents, ``device#node`` for the devices' internal nodes); ``rows``,
    ``cols`` the pattern; ``is_current`` marks branch currents (abstol
    applies to them, vntol to voltages)."""

    def __init__(self, circuit: Circuit, *, samples=None, shards: int = 1):
        self.circuit, self.options = circuit, circuit.options
        self.samples = samples.count if samples is not None else None
        elements = circuit.elements
        nodes = circuit.nodes()
        if not nodes:
            raise CircuitError("the circuit has no nodes but ground")
        self.node_names = nodes
        index = {name: k for k, name in enumerate(nodes)}
        branches = [e for e in elements if e.has_branch]
        self.branch_of = {e.name: len(nodes) + k for k, e in enumerate(branches)}
        named = len(nodes) + len(branches)
        _check_topology(circuit, nodes, branches)

        if samples is not None:
            known = {d.name for d in circuit.devices}
            for name in samples.devices:
                if name.lower() not in known:
                    raise CircuitError(f"samples: the circuit has no device {name!r}")
            samples = dataclasses.replace(samples, devices={k.lower(): v for k, v in samples.devices.items()})
        # Devices: one batch per model, devices in circuit order within it.
        groups: dict[int, list] = {}
        for d in circuit.devices:
            groups.setdefault(id(d.model), []).append(d)
        batches, specs = [], []
        for devices in groups.values():
            model = devices[0].model
            rows = np.stack([d.params for d in devices])
            temps = np.asarray([(d.temperature if d.temperature is not None else self.options.temp) + 273.15
                                for d in devices])
            if samples is not None:
                k = samples.count
                rows = np.array(np.broadcast_to(rows, (k,) + rows.shape))
                for d, device in enumerate(devices):
                    for name, values in samples.devices.get(device.name, {}).items():
                        try:
                            column = model.param_index(name)
                        except Exception as error:
                            raise CircuitError(f"samples: {device.name}: {error}") from None
                        rows[:, d, column] = samples.column(f"{device.name}.{name}", values)
                temps = np.broadcast_to(temps, (k, len(devices)))
                if samples.temperature is not None:
                    temps = samples.column("temperature", samples.temperature)[:, None] + 273.15 + 0 * temps
            batch = _prepare(model, rows, temps, samples is not None)
            terminals = np.asarray([[index[n] if n != "0" else cj.GROUND for n in d.nodes] for d in devices],
                                   dtype=np.int64)
            batches.append((model, batch.node_mapping, terminals))
            specs.append((model, batch, tuple(d.name for d in devices), rows, temps))
        pattern, maps = cj.stamping_maps(batches, named, 0) if batches else (None, [])
        n = pattern.num_unknowns if pattern is not None else named
        self.size = n
        internal = []
        for (model, _, names, _, _), m in zip(specs, maps):
            internal += [f"{names[d]}#{model.nodes[k]}" for d, k in m.internal]
        self.unknowns = nodes + [f"{e.name}#branch" for e in branches] + internal
        self.is_current = np.zeros(n, dtype=bool)
        self.is_current[len(nodes):named] = True

        # Linear elements: their values are the entries of `lin`, then a 1.
        self.linear = [e for e in elements if e.kind in "RCLEFGH"]
        self.sources = [e for e in elements if e.kind in "VI"]
        ground = n

        def at(node: str) -> int:
            return ground if node == "0" else index[node]

        g_entries, c_entries, b_entries = [], [], []
        one = len(self.linear)
        for k, e in enumerate(self.linear):
            if e.kind in "RC":
                a, b = at(e.nodes[0]), at(e.nodes[1])
                target = g_entries if e.kind == "R" else c_entries
                target += [(a, a, k, 1.0), (a, b, k, -1.0), (b, a, k, -1.0), (b, b, k, 1.0)]
            elif e.kind == "G":
                p, m, cp, cm = map(at, e.nodes)
                g_entries += [(p, cp, k, 1.0), (p, cm, k, -1.0), (m, cp, k, -1.0), (m, cm, k, 1.0)]
            elif e.kind == "F":
                p, m = map(at, e.nodes)
                kc = self.branch_of[e.control]
                g_entries += [(p, kc, k, 1.0), (m, kc, k, -1.0)]
            else:  # L, E, H: a branch current j and an equation of its own
                p, m = at(e.nodes[0]), at(e.nodes[1])
                j = self.branch_of[e.name]
                g_entries += [(p, j, one, 1.0), (m, j, one, -1.0), (j, p, one, 1.0), (j, m, one, -1.0)]
                if e.kind == "L":
                    c_entries.append((j, j, k, -1.0))
                elif e.kind == "E":
                    cp, cm = at(e.nodes[2]), at(e.nodes[3])
                    g_entries += [(j, cp, k, -1.0), (j, cm, k, 1.0)]
                else:
                    g_entries.append((j, self.branch_of[e.control], k, -1.0))
        for k, e in enumerate(self.sources):
            p, m = at(e.nodes[0]), at(e.nodes[1])
            if e.kind == "V":
                j = self.branch_of[e.name]
                g_entries += [(p, j, one, 1.0), (m, j, one, -1.0), (j, p, one, 1.0), (j, m, one, -1.0)]
                b_entries.append((j, k, -1.0))
            else:
                b_entries += [(p, k, 1.0), (m, k, -1.0)]

        def keep(entries, width):
            entries = np.asarray(entries, dtype=np.float64).reshape(-1, width)
            inside = (entries[:, 0] < ground) & ((entries[:, 1] < ground) if width == 4 else True)
            return entries[inside]

        g_arr, c_arr, b_arr = keep(g_entries, 4), keep(c_entries, 4), keep(b_entries, 3)
        # The pattern: devices' cells, linear cells, the diagonal.
        cells = [np.arange(n, dtype=np.int64) * (n + 1)]
        if pattern is not None:
            cells.append(pattern.rows * n + pattern.cols)
        for arr in (g_arr, c_arr):
            cells.append(arr[:, 0].astype(np.int64) * n + arr[:, 1].astype(np.int64))
        flat = np.unique(np.concatenate(cells))
        self.rows, self.cols = (flat // n).astype(np.int64), (flat % n).astype(np.int64)
        self.nnz = flat.size
        self.diagonal = np.searchsorted(flat, np.arange(n) * (n + 1))
        self._on_diagonal = np.zeros(self.nnz)
        self._on_diagonal[self.diagonal] = 1.0

        def position(arr):
            return np.searchsorted(flat, arr[:, 0].astype(np.int64) * n + arr[:, 1].astype(np.int64))

        # Every sum into the pattern or the rows is planned once as gathers
        # (XLA's scatter-adds cost several times more on the CPU): the
        # linear stamps' values into the pattern, their products with x
        # into their own rows (over their few entries, not the whole
        # pattern), the sources into theirs, and matrix-vector products.
        self._g = (_PlannedSum(position(g_arr), self.nnz), g_arr[:, 2].astype(np.int64), g_arr[:, 3])
        self._c = (_PlannedSum(position(c_arr), self.nnz), c_arr[:, 2].astype(np.int64), c_arr[:, 3])
        self._g_at = (_PlannedSum(g_arr[:, 0].astype(np.int64), n), g_arr[:, 1].astype(np.int64))
        self._c_at = (_PlannedSum(c_arr[:, 0].astype(np.int64), n), c_arr[:, 1].astype(np.int64))
        self._b = (_PlannedSum(b_arr[:, 0].astype(np.int64), n), b_arr[:, 1].astype(np.int64), b_arr[:, 2])
        self._rows_sum = _PlannedSum(self.rows, n)

        self.groups: list[_Group] = []
        remap = None if pattern is None else np.searchsorted(flat, pattern.rows * n + pattern.cols)
        for (model, batch, names, rows, temps), m in zip(specs, maps):
            def moved(idx):
                return np.where(idx >= 0, remap[np.maximum(idx, 0)], -1)
            self.groups.append(_Group(model, batch, np.where(m.slots >= n, n, m.slots),
                                      _PlannedSum(m.equation, n), _PlannedSum(moved(m.resist), self.nnz),
                                      _PlannedSum(moved(m.react), self.nnz), names, rows, temps))
        self._groups_by_kind: dict[str, list[_Group]] = {}
        self.has_states = any(g.model.num_states > 0 for g in self.groups)
        self._lin_kinds = np.asarray([e.kind for e in self.linear], dtype="<U1")
        self._lin_names = {e.name for e in self.linear} | {e.name for e in self.sources}
        self.lin_values = np.asarray([e.value for e in self.linear], dtype=np.float64)

    def check_dc_paths(self, analysis: str) -> None:
        """Refuses a node with no DC path to ground (reached only through
        capacitors and current sources): its DC matrix is singular."""
        parent: dict[str, str] = {}

        def find(a):
            while parent.get(a, a) != a:
                a = parent[a]
            return a

        def join(a, b):
            parent[find(a)] = find(b)

        for e in self.circuit.elements:
            if e.kind in "RLVEH":
                join(e.nodes[0], e.nodes[1])
        for d in self.circuit.devices:
            for node in d.nodes[1:]:
                join(d.nodes[0], node)
        ground = find("0")
        floating = [n for n in self.node_names if find(n) != ground]
        if floating:
            raise CircuitError(f"{analysis}: node {floating[0]!r} has no DC path to ground (only capacitors "
                               "or current sources reach it), so the DC matrix is singular")

    # -- parameters ---------------------------------------------------------

    def names(self) -> list[str]:
        """Every element whose value an analysis' ``params`` may set."""
        return [e.name for e in self.linear] + [e.name for e in self.sources]

    def device_param(self, key: str):
        """(group, device within it, parameter name, column) of a ``device.param`` key."""
        device, _, name = key.rpartition(".")  # flattened device names hold dots (n.x1.m1)
        for k, g in enumerate(self.groups):
            if device in g.names:
                try:
                    column = g.model.param_index(name)
                except Exception as error:
                    raise CircuitError(f"params: {device}: {error}") from None
                return k, g.names.index(device), g.model.param_names[column], column
        raise CircuitError(f"params: the circuit has no element or device {device!r} ({key!r})")

    def device_param_value(self, key: str) -> float:
        """The value the circuit gives a device (the model's default where
        its row has none); samples may draw their own around it."""
        k, _, _, column = self.device_param(key)
        g = self.groups[k]
        device = key.rpartition(".")[0]
        value = next(dev.params for dev in self.circuit.devices if dev.name == device)[column]
        if np.isnan(value):
            import corvel
            value = corvel.get_param_defaults(g.model.model_id)[column]
        return float(value)

    def device_tangents(self, params: dict):
        """{group: (names, (devices, len(names)) values)} of the device
        parameters in ``params``: the given ones traced, every other device
        of the group at its own value as a constant."""
        out: dict[int, tuple[list, list]] = {}
        for key, value in params.items():
            if "." not in key or key in self._lin_names:
                continue
            k, d, name, _ = self.device_param(key)
            names, columns = out.setdefault(k, ([], []))
            if name not in names:
                g = self.groups[k]
                names.append(name)
                columns.append(jnp.asarray([self.device_param_value(f"{dev}.{name}") for dev in g.names]))
            j = names.index(name)
            columns[j] = columns[j].at[d].set(jnp.asarray(value, jnp.float64))
        return {k: (tuple(names), jnp.stack(cols, axis=1)) for k, (names, cols) in out.items()}

    def default_params(self) -> dict:
        """Every element value as the circuit gives it (sources: their DC value)."""
        out = {e.name: np.float64(e.value) for e in self.linear}
        out.update({e.name: np.float64(e.value if e.value is not None else
                                       (e.waveform.at_zero() if e.waveform else 0.0)) for e in self.sources})
        return out

    def lin(self, params: dict) -> jax.Array:
        """The stamp values of the linear elements, then a 1: 1/R for
        resistors, the value itself for the others; ``params`` overrides
        element values by name."""
        values = jnp.asarray(self.lin_values)
        for k, e in enumerate(self.linear):
            if e.name in params:
                values = values.at[k].set(jnp.asarray(params[e.name], jnp.float64))
        values = jnp.where(jnp.asarray(self._lin_kinds == "R"), 1.0 / values, values)
        return jnp.concatenate([values, jnp.ones(1)])

    def dc_values(self, params: dict) -> jax.Array:
        """Each independent source's DC value: its ``dc``, else its waveform at 0, else 0."""
        out = []
        for e in self.sources:
            default = e.value if e.value is not None else (e.waveform.at_zero() if e.waveform else 0.0)
            out.append(jnp.asarray(params.get(e.name, default), jnp.float64))
        return jnp.stack(out) if out else jnp.zeros(0)

    def tran_values(self, waveforms, params: dict, t) -> jax.Array:
        """Each source's value at time t (resolved waveforms, or DC values)."""
        out = []
        for e, w in zip(self.sources, waveforms):
            if w is None:
                default = e.value if e.value is not None else 0.0
                out.append(jnp.asarray(params.get(e.name, default), jnp.float64))
            else:
                out.append(jnp.asarray(w.value(t), jnp.float64))
        return jnp.stack(out) if out else jnp.zeros(0)

    def ac_values(self) -> np.ndarray:
        """Each source's small-signal stimulus mag·e^(jφ)."""
        return np.asarray([e.ac[0] * np.exp(1j * math.radians(e.ac[1])) for e in self.sources],
                          dtype=np.complex128)

    # -- the equations ------------------------------------------------------

    def linear_matrices(self, lin: jax.Array):
        """G_lin and C_lin values on the pattern."""
        def values(stamps):
            into, k, sign = stamps
            return into(sign * lin[k])
        return values(self._g), values(self._c)

    def linear_products(self, lin: jax.Array, x):
        """G_lin·x and C_lin·x over the linear stamps alone."""
        def product(stamps, at):
            _, k, sign = stamps
            into, cols = at
            return into(sign * lin[k] * x[cols])
        return product(self._g, self._g_at), product(self._c, self._c_at)

    def source_vector(self, sources: jax.Array) -> jax.Array:
        """b: the sources' contribution to F (V: −value on its branch row; I: ±value at its nodes)."""
        into, k, sign = self._b
        return into(sign * sources[k])

    def matvec(self, values, x):
        """(matrix on the pattern) · x."""
        return self._rows_sum(values * x[self.cols])

    def groups_for(self, kind: str) -> list[_Group]:
        """The device groups as analysis ``kind`` ("dc", "ac" or "tran")
        evaluates them: each model loaded under that analysis (a model
        loaded for DC computes no charges; one loaded for transients may
        leave equations that are purely reactive without conductances, which
        leaves an operating point singular), set up once per kind with the
        same rows and temperatures."""
        if kind not in self._groups_by_kind:
            groups = []
            for g in self.groups:
                if g.model.analysis != kind:
                    path, temperature, _, simparams, version, name = g.model._load_key
                    twin = cj.load(path, temperature=temperature, analysis=kind, simparams=dict(simparams),
                                   version=version, model=name)
                    batch = _prepare(twin, g.params, g.temps, self.samples is not None)
                    if not np.array_equal(np.asarray(batch.node_mapping), np.asarray(g.batch.node_mapping)):
                        raise CircuitError(f"model {g.model.name}: its devices collapse other nodes under "
                                           f"{kind} analysis than under {g.model.analysis}")
                    g = g._replace(model=twin, batch=batch)
                groups.append(g)
            self._groups_by_kind[kind] = groups
        return self._groups_by_kind[kind]

    def initial_state(self) -> tuple:
        return tuple(jnp.zeros((len(g.names), g.model.num_states)) for g in self.groups)

    def evaluate(self, x, sources, lin, *, state=None, limiting: str = "off", gshunt=0.0,
                 kind: str = "dc", tangents: dict | None = None) -> Evaluated:
        """The circuit at unknowns x with these source values and stamp values.

        The devices' outputs are constants with the derivative of their
        Jacobians with respect to x attached; the linear part is
        differentiable in x, the sources and ``lin`` as written. ``tangents``
        (:meth:`device_tangents`) adds the derivatives with respect to device
        parameters (one more evaluation of those groups, with a sensitivity
        call when differentiated)."""
        xs = jax.lax.stop_gradient(x)
        volts_all = jnp.concatenate([xs, jnp.zeros(1)])
        n = self.size
        i = jnp.zeros(n)
        q = jnp.zeros(n)
        gv = jnp.zeros(self.nnz)
        cv = jnp.zeros(self.nnz)
        li = jnp.zeros(n)
        lq = jnp.zeros(n)
        new_state, limited = [], jnp.asarray(False)
        for k, g in enumerate(self.groups_for(kind)):
            volts = volts_all[g.slots]
            if limiting == "off" or g.model.num_states == 0:
                out = g.batch.evaluate(volts, compact=True)
            else:
                out = g.batch.evaluate(volts, state[k], compact=True, limiting=limiting)
                li = li + g.rows(out.limit_rhs_resist.reshape(-1))
                lq = lq + g.rows(out.limit_rhs_react.reshape(-1))
                limited = limited | jnp.any((out.status & 1) != 0)
            new_state.append(out.new_state if g.model.num_states else jnp.zeros((len(g.names), 0)))
            i = i + g.rows(out.currents.reshape(-1))
            q = q + g.rows(out.charges.reshape(-1))
            if tangents and k in tangents:
                di, dq = self._tangent_terms(g, volts, tangents[k])
                i, q = i + di, q + dq
            gv = gv + g.resist(out.resist_jacobian.reshape(-1))
            cv = cv + g.react(out.react_jacobian.reshape(-1))
        gv = jax.lax.stop_gradient(gv)
        cv = jax.lax.stop_gradient(cv)
        i = _attach(self, i, gv, x)
        q = _attach(self, q, cv, x)
        g_lin, c_lin = self.linear_matrices(lin)
        gx, cx = self.linear_products(lin, x)
        i = i + gx + self.source_vector(sources)
        q = q + cx
        gtotal = gv + jax.lax.stop_gradient(g_lin)
        if not (isinstance(gshunt, float) and gshunt == 0.0):
            gtotal = gtotal + gshunt * self._on_diagonal
            i = i + gshunt * x
        return Evaluated(i, q, gtotal, cv + jax.lax.stop_gradient(c_lin), li, lq, tuple(new_state), limited)

    def _tangent_terms(self, g: _Group, volts, tangent):
        """Zero in value, the derivatives of the group's currents and charges
        with respect to its device parameters in ``tangent``."""
        names, values = tangent
        res = g.batch.residual(volts, differentiable={n: values[:, j] for j, n in enumerate(names)})
        return (g.rows((res.currents - jax.lax.stop_gradient(res.currents)).reshape(-1)),
                g.rows((res.charges - jax.lax.stop_gradient(res.charges)).reshape(-1)))

    def parameter_terms(self, x, sources, lin, *, kind: str = "dc", tangents: dict | None = None):
        """Zero in value, the derivatives of the residuals F and Q at a fixed
        x with respect to the element values, sources and device parameters:
        what a closing Newton step needs when the devices' values at x are
        already known."""
        xs = jax.lax.stop_gradient(x)
        gx, cx = self.linear_products(lin, xs)
        f = gx + self.source_vector(sources)
        q = cx
        f, q = f - jax.lax.stop_gradient(f), q - jax.lax.stop_gradient(q)
        if tangents:
            volts_all = jnp.concatenate([xs, jnp.zeros(1)])
            for k, g in enumerate(self.groups_for(kind)):
                if k in tangents:
                    di, dq = self._tangent_terms(g, volts_all[g.slots], tangents[k])
                    f, q = f + di, q + dq
        return f, q

    def check_tolerance(self, x_new, x_old):
        """SPICE's convergence test of one Newton update, per unknown."""
        o = self.options
        absolute = jnp.where(jnp.asarray(self.is_current), o.abstol, o.vntol)
        bound = o.reltol * jnp.maximum(jnp.abs(x_new), jnp.abs(x_old)) + absolute
        return jnp.abs(x_new - x_old) <= bound



def _prepare(model: cj.Model, rows: np.ndarray, temps: np.ndarray, sampled: bool):
    if sampled:
        return cj.SampleBatch.prepare(model, rows, temperature=temps)
    return model.prepare(rows, temperature=temps)


def _zero(t) -> bool:
    return t is None or isinstance(t, jax.custom_derivatives.SymbolicZero)


@partial(jax.custom_jvp, nondiff_argnums=(0,))
def _attach(system, value, matrix, x):
    """`value` with matrix·dx as its derivative with respect to x (the
    product computed only when something differentiates)."""
    return value


@_attach.defjvp
def _attach_jvp(system, primals, tangents):
    value, matrix, x = primals
    dvalue, _, dx = tangents
    parts = [t for t in (dvalue, None if _zero(dx) else system.matvec(matrix, dx)) if not _zero(t)]
    return value, (sum(parts[1:], parts[0]) if parts else jnp.zeros_like(value))


_attach.defjvp(_attach_jvp, symbolic_zeros=True)


def _check_topology(circuit: Circuit, nodes: list[str], branches: list[Element]) -> None:
    """Refuses what no solver can solve, naming the element or node: a node
    with only one connection, a loop of voltage sources (and inductors),
    a current-controlled source whose control has no branch current."""
    names = {e.name for e in branches}
    for e in circuit.elements:
        if e.kind in "FH" and e.control not in names:
            raise CircuitError(f"{e.name}: its controlling source {e.control!r} is not a voltage source, "
                               "inductor or E/H source of the circuit")
    count: dict[str, int] = {n: 0 for n in nodes}
    for e in circuit.elements:
        for node in e.nodes:
            if node != "0":
                count[node] += 1
    for d in circuit.devices:
        for node in d.nodes:
            if node != "0":
                count[node] += 1
    lonely = [n for n, c in count.items() if c < 2]
    if lonely:
        raise CircuitError(f"node {lonely[0]!r} is connected to only one element terminal"
                           + (f" (and {len(lonely) - 1} more such nodes)" if len(lonely) > 1 else ""))
    # A loop of voltage-defined branches (V, E, H, and L at DC): union-find.
    parent: dict[str, str] = {}

    def find(a):
        while parent.get(a, a) != a:
            a = parent[a]
        return a

    for e in circuit.elements:
        if e.kind in "VEHL":
            a, b = find(e.nodes[0]), find(e.nodes[1])
            if a == b:
                kind = "voltage sources and inductors" if e.kind == "L" else "voltage sources"
                raise CircuitError(f"{e.name} closes a loop of {kind} (its nodes "
                                   f"{e.nodes[0]!r} and {e.nodes[1]!r} are already tied by them)")
            parent[a] = b

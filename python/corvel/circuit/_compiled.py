"""A circuit's compiled system and solver, built once per circuit edit and solver choice."""

from __future__ import annotations

from typing import Mapping

import numpy as np

import jax
import jax.numpy as jnp

import corvel.jax as cj

from ._circuit import Circuit
from ._errors import CircuitError
from ._mna import System
from ._newton import SAMPLE_ZERO, Solved
from ._solvers import LockstepSolver, make_solver


def compiled(circuit: Circuit, solver: str = "auto", samples=None):
    """(System, solve) of the circuit as it is now, cached on the circuit
    (and on the samples: their devices are set up once)."""
    cache = circuit.__dict__.setdefault("_compiled_cache", {})
    if cache.get("version") != circuit._version:
        cache.clear()
        cache["version"] = circuit._version
    key = (solver, None if samples is None else samples.key())
    if key not in cache:
        # Built eagerly even when the first analysis runs under an outer
        # jit: the cache outlives that trace, its tracers must not be kept.
        with jax.ensure_compile_time_eval():
            system = System(circuit, samples=samples)
            representative = None
            if samples is not None or solver == "lockstep":
                # One pivot order for every matrix (every sample's), chosen
                # on the nominal circuit's at its operating point where it has one.
                nominal = "auto" if solver == "lockstep" else solver
                representative = _representative(*compiled(circuit, nominal), system)
            solve = make_solver(solver, system.rows, system.cols, system.size, representative).solve
        cache[key] = (system, solve, samples)
    return cache[key][:2]


# The pivot order is chosen by an elimination on the host (about 0.1 s for
# 800 unknowns); past this many unknowns KLU's own ordering serves better.
KEPT_PIVOTS_LIMIT = 20_000


def stepping_solve(circuit: Circuit, system: System, solve, solver: str, samples, step: float):
    """The solve of a transient's Newton steps near ``step``: with the
    automatic or the lockstep choice, a lockstep LU whose pivot order is
    kept from the (nominal) circuit's matrix G + C/step at its initial
    conditions and nodesets, as a simulator refactorises with kept pivots
    through a transient: its steps' matrices stay close to that one, where
    an operating point's G alone may want other pivots. Else ``solve``."""
    if (solver not in ("auto", "lockstep") or not system.nnz
            or (solver == "auto" and system.size > KEPT_PIVOTS_LIMIT)):
        return solve
    cache = circuit.__dict__["_compiled_cache"]
    key = ("steps", float(step), None if samples is None else samples.key())
    if key not in cache:
        nominal = system if samples is None else compiled(circuit, "auto")[0]
        values = _matrix_at_start(nominal, system, step)
        cache[key] = solve
        if values is not None:
            try:
                cache[key] = LockstepSolver(system.rows, system.cols, system.size, values).solve
            except cj.CorvelError:  # singular there: no pivot order to keep
                pass
    return cache[key]


def _representative(nominal: System, solve, system: System):
    """The nominal circuit's Newton matrix at its operating point (or at
    zero), on the samples' pattern."""
    from ._op import op_matrix
    try:
        values = np.asarray(op_matrix(nominal, solve))
    except CircuitError:
        # No operating point (a ring oscillator's is unstable): the matrix at
        # the circuit's initial conditions and nodesets, the rest at zero.
        # Without any, the samples' solves would fall back to a
        # factorisation with pivot search per sample.
        return _matrix_at_start(nominal, system)
    return _on_pattern(values, system)


def _matrix_at_start(nominal: System, system: System, step: float | None = None):
    """The nominal circuit's G (or, with ``step``, G + C/step) at its initial
    conditions and nodesets, the rest at zero, on ``system``'s pattern."""
    def matrix(x, sources, lin):
        if step is None:
            return nominal.evaluate(x, sources, lin).conductances
        ev = nominal.evaluate(x, sources, lin, kind="tran")
        return ev.conductances + ev.capacitances / step

    with jax.ensure_compile_time_eval():
        params = checked_params(nominal, None)
        x0 = start_vector(nominal, {**nominal.circuit.nodeset, **nominal.circuit.ic})
        # One compiled program: op by op, a large circuit's takes seconds.
        values = np.asarray(jax.jit(matrix)(jnp.asarray(x0), nominal.dc_values(params), nominal.lin(params)))
    return _on_pattern(values, system)


def _on_pattern(values: np.ndarray, system: System):
    """A nominal matrix as a representative of ``system``'s (a tiny diagonal
    added), or None where their patterns differ."""
    if values.size != system.nnz:
        return None
    return values + np.where(system.rows == system.cols, 1e-12, 0.0)


def sample_params(system: System, params: dict, samples):
    """params with the samples' element values (K,) and the vmap axes of each."""
    if samples is None:
        return params, None
    params = dict(params)
    axes = {name: None for name in params}
    for name, values in samples.elements.items():
        name = name.lower()
        if name not in params:
            raise CircuitError(f"samples: the circuit has no element {name!r} with a value")
        params[name] = jnp.asarray(samples.column(name, values) if not isinstance(values, jax.core.Tracer)
                                   else values, jnp.float64)
        axes[name] = 0
    return params, axes


def checked_params(system: System, params: Mapping | None) -> dict:
    """The analysis' element values by lower-case name; unknown names refused.
    ``device.param`` names are device parameters: they carry derivatives
    only, so a concrete value must be the device's own."""
    params = {str(k).lower(): v for k, v in (params or {}).items()}
    known = set(system.names())
    for name in params:
        if "." in name and name not in known:
            own = system.device_param_value(name)
            value = params[name]
            if not isinstance(value, jax.core.Tracer) and not np.allclose(np.asarray(value, np.float64), own,
                                                                          rtol=1e-12, atol=0.0):
                raise CircuitError(f"params: {name} = {value} differs from the device's own value {own:g}; "
                                   "device parameters in params carry derivatives only: give the device "
                                   "the new value in the circuit")
            continue
        if name not in known:
            raise CircuitError(f"params: the circuit has no element {name!r} with a value "
                               f"(elements: {', '.join(sorted(known)) or 'none'})")
    for name, value in params.items():
        if not isinstance(value, jax.core.Tracer) and not np.all(np.isfinite(np.asarray(value))):
            raise CircuitError(f"params: {name} = {value} is not finite")
    # Every value given, as float64 arrays: one compiled program whatever is overridden.
    full = system.default_params()
    full.update({k: jnp.asarray(v, jnp.float64) for k, v in params.items()})
    return full


def start_vector(system: System, values: Mapping[str, float]) -> np.ndarray:
    x0 = np.zeros(system.size)
    for node, value in values.items():
        if node in system.unknowns:
            x0[system.unknowns.index(node)] = value
    return x0


def raise_unless_converged(system: System, analysis: str, solved: Solved, where: str = "") -> None:
    """Raises CircuitError naming the worst unknowns when a concrete solve
    did not converge (traced results carry the flag and NaN instead)."""
    ok = solved.converged
    if isinstance(ok, jax.core.Tracer):
        return
    ok = np.asarray(ok)
    if ok.all():
        return
    misfit = np.asarray(solved.misfit)
    bad = np.argwhere(~ok)
    first = tuple(bad[0]) if ok.ndim else ()
    m = np.nan_to_num(misfit[first], nan=np.inf)
    worst = np.argsort(-m)[:3]
    names = ", ".join(f"{system.unknowns[k]} (update {m[k]:.3g}× its tolerance)" for k in worst)
    at = f" at point {first}" if first else ""
    raise CircuitError(f"{analysis}: no convergence{at}{where} after gmin and source stepping; "
                       f"worst unknowns: {names}")


def mapped(function, samples, axes):
    """function(params) mapped over the samples' axis (as is without samples)."""
    if samples is None:
        return function
    # The axis' size given: samples of device parameters alone map no params.
    # A zero mapped over the samples goes along: Newton adds it to its
    # start, so its loops carry every sample's own unknowns.
    def with_zero(params, zero):
        token = SAMPLE_ZERO.set(zero)
        try:
            return function(params)
        finally:
            SAMPLE_ZERO.reset(token)

    def run(params):
        return jax.vmap(with_zero, in_axes=(axes, 0), axis_size=samples.count)(params,
                                                                               jnp.zeros(samples.count))
    return run


def failures(samples, solved_ok) -> dict:
    if samples is None:
        return {}
    return {"failed": jnp.sum(~jnp.asarray(solved_ok).reshape(samples.count, -1).all(axis=1))}


def nan_unless(ok, x):
    return jnp.where(jnp.expand_dims(ok, -1), x, jnp.nan)

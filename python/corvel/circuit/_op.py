"""Operating point and DC sweeps."""

from __future__ import annotations

from functools import partial
from typing import Mapping, Sequence

import numpy as np

import jax
import jax.numpy as jnp

from ._circuit import Circuit
from ._compiled import (checked_params, compiled, failures, mapped, nan_unless, raise_unless_converged,
                        sample_params, start_vector)
from ._errors import CircuitError, analysis_errors
from ._mna import System
from ._newton import Solved, choose, close, newton, operating_point
from ._results import Result


def dc_equations(system: System, params: dict, sources=None):
    """equations_at(gshunt, scale) for the operating point of the circuit
    with these element values (sources: their DC values unless given)."""
    lin = system.lin(params)
    src = system.dc_values(params) if sources is None else sources
    # The loops run on constants: no tangent is carried through an iteration.
    fixed_lin, fixed_src = jax.lax.stop_gradient((lin, src))

    def equations_at(gshunt, scale):
        def equations(x, state, limiting):
            ev = system.evaluate(x, fixed_src * scale, fixed_lin, state=state, limiting=limiting,
                                 gshunt=gshunt)
            return ev.currents, ev.conductances, ev
        return equations

    tangents = system.device_tangents(params)

    def residual(x):
        ev = system.evaluate(x, src, lin, tangents=tangents)
        return ev.currents, ev.conductances

    return equations_at, residual


def solve_op(system: System, solve, params: dict, x0, sources=None) -> tuple[jax.Array, Solved]:
    """The operating point (SPICE's strategy) with its implicit-function derivatives."""
    equations_at, residual = dc_equations(system, params, sources)
    solved = jax.lax.stop_gradient(operating_point(system, solve, equations_at, x0, system.initial_state()))
    return close(system, solve, residual, solved.x), solved


def op_matrix(system: System, solve):
    """The Newton matrix's values at the operating point of the circuit as given."""
    x, solved = _op_jit(system, solve)(checked_params(system, None))
    raise_unless_converged(system, "op", solved)
    equations_at, _ = dc_equations(system, checked_params(system, None))
    return equations_at(0.0, 1.0)(x, system.initial_state(), "off")[1]


@analysis_errors("op")
def op(circuit: Circuit, params: Mapping[str, float] | None = None, *, samples=None,
       solver: str = "auto") -> Result:
    """The DC operating point.

    Args:
        circuit: the circuit.
        params: element values by name overriding the circuit's (resistances,
            capacitances, source DC values, gains); may be traced: the result
            is differentiable with respect to them (forward and reverse mode).
        samples: a :class:`Samples`: the operating point of every sample,
            leading axis K.
        solver: "auto", "dense", "klu" or "lockstep".

    Returns:
        A :class:`Result` with every node voltage ``v(node)`` and branch
        current ``i(name)``: scalars, or (K,) with samples.

    Raises:
        CircuitError: an unknown element in ``params``, a non-finite value,
            or (called outside a trace) no convergence after gmin and source
            stepping, naming the worst unknowns. Under ``jax.jit`` a point
            that does not converge comes back as NaN with ``converged`` False.
    """
    system, solve = compiled(circuit, solver, samples)
    system.check_dc_paths("op")
    params, axes = sample_params(system, checked_params(system, params), samples)
    x, solved = _op_jit(system, solve, samples, axes)(params)
    if samples is None:
        raise_unless_converged(system, "op", solved)
    return Result("op", system.unknowns, nan_unless(solved.converged, x), converged=solved.converged,
                  extra=failures(samples, solved.converged))


def _op_jit(system: System, solve, samples=None, axes=None):
    cache = system.__dict__.setdefault("_jit", {})
    key = ("op", None if axes is None else tuple(sorted(axes.items())))
    if key not in cache:
        # A NumPy constant: called first under an outer jit, a jnp array made
        # here would be that trace's tracer, kept in the cache past it.
        x0 = start_vector(system, system.circuit.nodeset)
        cache[key] = jax.jit(mapped(lambda params: solve_op(system, solve, params, x0), samples, axes))
    return cache[key]


@analysis_errors("dc")
def dc(circuit: Circuit, source: str, values, params: Mapping[str, float] | None = None, *,
       source2: str | None = None, values2=None, solver: str = "auto") -> Result:
    """A DC sweep of one element's value (a source, a resistor, any element
    ``params`` can set), or two nested.

    Each point starts Newton from the previous point's solution (SPICE's
    continuation) and falls back to the full operating-point strategy where
    that fails. ``source`` is the inner sweep; with ``source2`` the result
    has shape ``(len(values2), len(values))`` per vector, else
    ``(len(values),)``; the scale ``sweep`` holds the inner values.
    Differentiable with respect to ``params`` and the swept values.

    Raises:
        CircuitError: an unknown element, or a point that does not converge
            (outside a trace).
    """
    system, solve = compiled(circuit, solver)
    system.check_dc_paths("dc")
    params = checked_params(system, params)
    names = [source.lower()] + ([source2.lower()] if source2 else [])
    for name in names:
        if name not in system.names():
            raise CircuitError(f"dc: the circuit has no element {name!r} to sweep")
    values = jnp.asarray(values, jnp.float64)
    if values.ndim != 1 or values.size == 0:
        raise CircuitError("dc: the swept values must be a non-empty vector")
    x0 = jnp.asarray(start_vector(system, circuit.nodeset))

    def sweep(params, inner, x_start):
        itl2 = max(system.options.itl2, 100)

        def point(x_prev, value):
            p = dict(params)
            p[names[0]] = value
            equations_at, residual = dc_equations(system, p)
            tried = newton(system, solve, equations_at(0.0, 1.0), x_prev, system.initial_state(), itl2)
            solved = jax.lax.stop_gradient(choose(
                system, tried.converged, lambda _: tried,
                lambda _: operating_point(system, solve, equations_at, x_start, system.initial_state()), None))
            x = close(system, solve, residual, solved.x)
            return jnp.where(solved.converged, solved.x, x_prev), (x, solved)

        _, (xs, solved) = jax.lax.scan(point, x_start, inner)
        return xs, solved

    if source2 is None:
        xs, solved = jax.jit(sweep)(params, values, x0)
    else:
        outer = jnp.asarray(values2, jnp.float64)

        def nested(params, inner, outer):
            return jax.lax.map(lambda v: sweep({**params, names[1]: v}, inner, x0), outer)

        xs, solved = jax.jit(nested)(params, values, outer)
    raise_unless_converged(system, "dc", solved)
    return Result("dc", system.unknowns, nan_unless(solved.converged, xs), "sweep", values,
                  converged=solved.converged)

"""A circuit's compiled system and solver, built once per circuit edit and solver choice."""

from __future__ import annotations

from typing import Mapping

import numpy as np

import jax
import jax.numpy as jnp

from ._circuit import Circuit
from ._errors import CircuitError
from ._mna import System
from ._newton import Solved
from ._solvers import make_solver


def compiled(circuit: Circuit, solver: str = "auto"):
    """(System, solve) of the circuit as it is now, cached on the circuit."""
    cache = circuit.__dict__.setdefault("_compiled_cache", {})
    key = (circuit._version, solver)
    if key not in cache:
        cache.clear()
        system = System(circuit)
        cache[key] = (system, make_solver(solver, system.rows, system.cols, system.size).solve)
    return cache[key]


def checked_params(system: System, params: Mapping | None) -> dict:
    """The analysis' element values by lower-case name; unknown names refused."""
    params = {str(k).lower(): v for k, v in (params or {}).items()}
    known = set(system.names())
    for name in params:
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


def nan_unless(ok, x):
    return jnp.where(jnp.expand_dims(ok, -1), x, jnp.nan)

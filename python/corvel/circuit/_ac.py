"""Small-signal AC analysis: the circuit linearised at its operating point.

At each frequency f the complex system (G + jωC) x = −b_ac is solved, with
G and C the Jacobians of F and Q at the operating point and b_ac the
sources' AC stimuli placed as their DC values are. All frequencies go
through one batched (vmapped) solve.

Derivatives with respect to element values reach the result three ways:
the linear elements' stamps directly, the operating point by its
implicit-function derivatives, and the devices' small-signal conductances
and capacitances through the operating point. The last needs the devices'
second derivatives, which models do not give: they are central differences
of the devices' Jacobians in each of their node voltages, taken only when
something differentiates (see :func:`device_matrices`).
"""

from __future__ import annotations

import math
from functools import partial
from typing import Mapping

import numpy as np

import jax
import jax.numpy as jnp

import corvel.jax as cj

from ._circuit import CELSIUS, Circuit
from ._compiled import checked_params, compiled, nan_unless, raise_unless_converged, start_vector
from ._errors import CircuitError, analysis_errors
from ._mna import System
from ._op import solve_op
from ._results import Result

# Relative step of the central differences of the devices' Jacobians: small
# against the thermal voltage (the fastest exponential a model has), large
# against rounding.
CURVATURE_STEP = 1e-6


# -- frequency grids ----------------------------------------------------------

def frequency_grid(kind: str, points: int, fstart: float, fstop: float, *, reltol: float = 1e-3,
                   hit_stop: bool = True) -> np.ndarray:
    """The frequencies of a sweep, as SPICE steps them.

    ``kind`` "dec" (``points`` per decade), "oct" (per octave) or "lin"
    (``points`` in all). Log sweeps multiply by a fixed ratio from
    ``fstart``; with ``hit_stop`` (AC) and fstop ≥ 10·fstart a decade sweep
    takes K = ⌊log10(fstop/fstart)·points⌋ steps of ratio
    (fstop/fstart)^(1/K), so it ends on fstop; otherwise the ratio is
    10^(1/points) (2^(1/points) for octaves) and fstop is generally not hit
    (noise sweeps never adjust). A linear sweep of N ≥ 3 points steps by
    (fstop − fstart)/(N − 1); N ≤ 2 gives fstart alone. Points are taken
    while f ≤ fstop + ratio·fstop·reltol (log) or + step·reltol (linear).

    Returns:
        (F,) float64 frequencies in hertz.

    Raises:
        CircuitError: an unknown kind, points < 1, fstart ≤ 0 for a log
            sweep (< 0 for a linear one), fstop < fstart or a non-finite value.
    """
    kind = str(kind).lower()
    if kind not in ("dec", "oct", "lin"):
        raise CircuitError(f"a sweep kind is 'dec', 'oct' or 'lin', got {kind!r}")
    if isinstance(points, bool) or not isinstance(points, (int, np.integer)) or points < 1:
        raise CircuitError(f"a sweep takes a positive whole number of points, got {points!r}")
    fstart, fstop = float(fstart), float(fstop)
    if not (math.isfinite(fstart) and math.isfinite(fstop)):
        raise CircuitError(f"sweep frequencies must be finite, got {fstart} and {fstop}")
    if kind != "lin" and fstart <= 0:
        raise CircuitError(f"a {kind} sweep starts above 0 Hz, got fstart = {fstart}")
    if fstart < 0:
        raise CircuitError(f"frequencies must not be negative, got fstart = {fstart}")
    if fstop < fstart:
        raise CircuitError(f"fstop ({fstop}) is below fstart ({fstart})")
    if kind == "lin":
        step = (fstop - fstart) / (points - 1) if points > 2 else math.inf
        if step == 0 or not math.isfinite(step):
            return np.asarray([fstart])
        tolerance = step * reltol
        out, f = [], fstart
        while f <= fstop + tolerance:
            out.append(f)
            f += step
        return np.asarray(out)
    if kind == "dec":
        steps = math.floor(math.log10(fstop / fstart) * points)
        ratio = ((fstop / fstart) ** (1.0 / steps) if hit_stop and fstop >= 10 * fstart and steps > 0
                 else 10.0 ** (1.0 / points))
    else:
        ratio = 2.0 ** (1.0 / points)
    tolerance = ratio * fstop * reltol
    out, f = [], fstart
    # SPICE multiplies step by step; so do we, to land on its very points.
    while f <= fstop + tolerance:
        out.append(f)
        f *= ratio
    return np.asarray(out)


# -- the linearised circuit -----------------------------------------------------

def ac_groups(system: System) -> list:
    """The system's device groups as the small-signal analyses evaluate them
    (models loaded for AC analysis: SPICE linearises in AC mode whatever
    found the operating point)."""
    return system.groups_for("ac")


def _device_jacobians(system: System, x):
    """The devices' conductances and capacitances on the pattern at x."""
    volts_all = jnp.concatenate([x, jnp.zeros(1)])
    gv = jnp.zeros(system.nnz)
    cv = jnp.zeros(system.nnz)
    for g in ac_groups(system):
        out = g.batch.evaluate(volts_all[g.slots], compact=True)
        gv = gv + g.resist(out.resist_jacobian.reshape(-1))
        cv = cv + g.react(out.react_jacobian.reshape(-1))
    return gv, cv


@partial(jax.custom_jvp, nondiff_argnums=(0,))
def device_matrices(system: System, x):
    """The devices' small-signal matrices (dF/dx, dQ/dx values on the
    pattern) at x, with their derivatives in x as central differences."""
    return _device_jacobians(system, jax.lax.stop_gradient(x))


@device_matrices.defjvp
def _device_matrices_jvp(system, primals, tangents):
    (x,), (dx,) = primals, tangents
    gv, cv = _device_jacobians(system, x)
    volts_all = jnp.concatenate([x, jnp.zeros(1)])
    dvolts_all = jnp.concatenate([dx, jnp.zeros(1, dx.dtype)])
    dgv = jnp.zeros(system.nnz)
    dcv = jnp.zeros(system.nnz)
    for g in ac_groups(system):
        volts = volts_all[g.slots]                      # (devices, nodes)
        nodes = volts.shape[-1]
        step = CURVATURE_STEP * (1.0 + jnp.abs(volts))
        eye = jnp.eye(nodes)
        # (2, nodes, devices, nodes): each node moved up, then down, on its own.
        moved = jnp.stack([volts[None] + eye[:, None, :] * step[None],
                           volts[None] - eye[:, None, :] * step[None]])
        out = g.batch.evaluate(moved, compact=True)
        width = (jnp.diagonal(moved[0] - moved[1], axis1=0, axis2=2).T)[..., None]  # (nodes, devices, 1)
        slope_g = (out.resist_jacobian[0] - out.resist_jacobian[1]) / width      # (nodes, devices, entries)
        slope_c = (out.react_jacobian[0] - out.react_jacobian[1]) / width
        dvolts = dvolts_all[g.slots].T[..., None]                                # (nodes, devices, 1)
        dgv = dgv + g.resist(jnp.sum(slope_g * dvolts, axis=0).reshape(-1))
        dcv = dcv + g.react(jnp.sum(slope_c * dvolts, axis=0).reshape(-1))
    return (gv, cv), (dgv, dcv)


def small_signal(system: System, params: dict, x):
    """(G, C) values on the pattern: the circuit linearised at x with these element values."""
    g_lin, c_lin = system.linear_matrices(system.lin(params))
    gv, cv = device_matrices(system, x)
    return gv + g_lin, cv + c_lin


def stimulus(system: System, values) -> jax.Array:
    """The right-hand side −b of the sources' (complex) small-signal values."""
    return -system.source_vector(jnp.asarray(values))


def solve_at(solve, g, c, rhs, frequencies):
    """(F, n): (G + j2πf C)⁻¹ rhs for every f, one batched solve."""
    omega = 2.0 * math.pi * jnp.asarray(frequencies, jnp.float64)
    return jax.vmap(lambda w: solve(g + 1j * w * c, rhs.astype(jnp.complex128)))(omega)


# -- the analysis ---------------------------------------------------------------

@analysis_errors("ac")
def ac(circuit: Circuit, kind: str, points: int, fstart: float, fstop: float,
       params: Mapping[str, float] | None = None, *, solver: str = "auto") -> Result:
    """Small-signal AC analysis (SPICE's ``.ac kind points fstart fstop``).

    The operating point first; then, at every frequency of the sweep (see
    :func:`frequency_grid`), the circuit linearised there and driven by
    every source's AC stimulus (``ac``, ``phase`` of the source): a 1 V AC
    source gives +1 at its + node over its − node.

    Args:
        circuit: the circuit.
        kind, points, fstart, fstop: the sweep: "dec", "oct" or "lin".
        params: element values by name overriding the circuit's (as for
            :func:`op`); the result is differentiable with respect to them,
            through the operating point as well.
        solver: "auto", "dense" or "klu" (complex solves).

    Returns:
        A :class:`Result` with complex vectors ``v(node)``, ``i(source)``
        of shape (F,) and the real scale ``frequency``.

    Raises:
        CircuitError: a bad sweep, an unknown element in ``params``, or an
            operating point that does not converge (outside a trace; under
            ``jax.jit`` the vectors are NaN and ``converged`` False).
    """
    system, solve = compiled(circuit, solver)
    params = checked_params(system, params)
    frequencies = frequency_grid(kind, points, fstart, fstop, reltol=system.options.reltol)
    x, solved = _ac_jit(system, solve)(params, frequencies)
    raise_unless_converged(system, "ac", solved)
    return Result("ac", system.unknowns, nan_unless(solved.converged, x), "frequency",
                  jnp.asarray(frequencies), converged=solved.converged)


def _ac_jit(system: System, solve):
    cache = system.__dict__.setdefault("_jit", {})
    if "ac" not in cache:
        # Constants made eagerly even under an outer trace: the cache outlives it.
        with jax.ensure_compile_time_eval():
            x0 = jnp.asarray(start_vector(system, system.circuit.nodeset))
            rhs = stimulus(system, system.ac_values())

        def run(params, frequencies):
            x_op, solved = solve_op(system, solve, params, x0)
            g, c = small_signal(system, params, x_op)
            return solve_at(solve, g, c, rhs, frequencies), solved

        cache["ac"] = jax.jit(run)
    return cache["ac"]


def db(value) -> jax.Array:
    """Magnitude in decibels, 20·log10|value| (SPICE's ``vdb``)."""
    return 20.0 * jnp.log10(jnp.abs(value))


def phase(value) -> jax.Array:
    """Phase in degrees, in (−180, 180] (SPICE's ``vp`` in degrees)."""
    return jnp.degrees(jnp.angle(value))

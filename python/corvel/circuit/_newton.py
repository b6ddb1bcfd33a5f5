"""Newton's method on a circuit, as SPICE runs it, and the operating-point strategy.

The loops run on constants (``jax.lax.stop_gradient``); a solution's
derivatives come from one more Newton step taken on the traced inputs
(:func:`close`), so they are the implicit-function ones, −J⁻¹ ∂F/∂p, and no
loop is differentiated.
"""

from __future__ import annotations

import contextvars
from typing import Callable, NamedTuple

import jax
import jax.numpy as jnp

from ._mna import Evaluated, System


class Solved(NamedTuple):
    x: jax.Array
    state: tuple
    iterations: jax.Array
    converged: jax.Array
    misfit: jax.Array      # (n,) the last update over its tolerance: > 1 where not converged
    last: tuple            # the last evaluation (currents, charges, conductances, capacitances) and its update


# While an analysis of samples is traced: a zero mapped over the samples.
# A loop whose carry no mapped value reaches (an operating point from a
# fixed start, of samples that differ only in their devices) would be
# traced unmapped, and the devices of a sample batch inside it would give
# every sample the first one's outputs; started from x0 + this zero, the
# carry is mapped and each sample evaluates its own devices.
SAMPLE_ZERO: contextvars.ContextVar = contextvars.ContextVar("corvel_circuit_sample_zero", default=None)


def per_sample(x):
    """``x`` mapped over the samples being traced (as is outside them)."""
    zero = SAMPLE_ZERO.get()
    return x if zero is None else x + zero


# equations(x, state, limiting) -> (residual, jacobian values, Evaluated)
Equations = Callable[[jax.Array, tuple, str], tuple]


def newton(system: System, solve, equations: Equations, x0, state0, max_iter: int,
           initial: str = "first") -> Solved:
    """Newton from x0 with the models' limiting: SPICE's convergence test
    (never on the first iteration; every unknown's update within reltol of
    its size plus vntol or abstol; no device limiting in the last load; no
    NaN), at most ``max_iter`` iterations. ``initial``: the limiting mode
    of the first iteration ("first" in DC solves, where limiters start from
    their own values; "on" at time points, which continue from the last)."""
    o = system.options
    absolute = jnp.where(jnp.asarray(system.is_current), o.abstol, o.vntol)

    def step(x, state, limiting):
        r, jac, ev = equations(x, state, limiting)
        dx = solve(jac, -(r - ev.limit_currents))
        x_new = x + dx
        bound = o.reltol * jnp.maximum(jnp.abs(x_new), jnp.abs(x)) + absolute
        misfit = jnp.abs(dx) / bound
        last = (ev.currents, ev.charges, ev.conductances, ev.capacitances, dx)
        return x_new, ev.state, misfit, ev.limited, last

    x0 = per_sample(jax.lax.stop_gradient(x0))
    state0 = jax.lax.stop_gradient(state0)

    def more(carry):
        _, _, k, done, _, _ = carry
        return (~done) & (k < max_iter)

    def body(carry):
        x, state, k, _, _, _ = carry
        x_new, s_new, misfit, limited, last = step(x, state, "on")
        # Never converged on the first iteration (SPICE's rule).
        ok = jnp.all(misfit <= 1.0) & ~limited & jnp.all(jnp.isfinite(x_new)) & (k > 0)
        return x_new, s_new, k + 1, ok, misfit, last

    if system.has_states and initial != "on":
        # Limiters start from their own values on the first iteration: a
        # mode of its own, so that iteration is taken before the loop.
        x1, s1, misfit1, _, last1 = step(x0, state0, initial)
        start = (x1, s1, jnp.asarray(1), jnp.asarray(False), misfit1, last1)
    else:
        # Without limiter states every iteration is the same: one loop body,
        # half the program to compile.
        n, nnz = x0.shape[-1], system.nnz
        nothing = (jnp.zeros(n), jnp.zeros(n), jnp.zeros(nnz), jnp.zeros(nnz), jnp.zeros(n))
        start = (x0, state0, jnp.asarray(0), jnp.asarray(False), jnp.full(x0.shape, jnp.inf), nothing)
    x, state, k, ok, misfit, last = jax.lax.while_loop(more, body, start)
    return Solved(x, state, k, ok, misfit, last)


def close(system: System, solve, residual: Callable, x, *args):
    """One differentiable Newton step from the converged x: its value moves
    by rounding only, its derivatives are the implicit-function ones.
    ``residual(x, *args) -> (F, jacobian values)``."""
    x = jax.lax.stop_gradient(x)
    r, jac = residual(x, *args)
    return x - solve(jax.lax.stop_gradient(jac), r)


def choose(system: System, pred, if_true: Callable, if_false: Callable, operand):
    """lax.cond for one circuit. For samples, both sides run and each sample
    takes its own (vmap turns a cond into that anyway, and a sample batch's
    evaluation cannot sit inside a cond's branch under vmap)."""
    if system.samples is None:
        return jax.lax.cond(pred, if_true, if_false, operand)
    a, b = if_true(operand), if_false(operand)
    return jax.tree_util.tree_map(lambda u, v: jnp.where(pred, u, v), a, b)


# The operating point's phases: plain Newton, gmin stepping and its closing
# solve, the first solve of source stepping (sources at zero), source
# stepping and its closing solve, then done.
_PLAIN, _GMIN, _GMIN_FINAL, _SRC_FIRST, _SRC, _SRC_FINAL, _DONE = range(7)


class _Stepping(NamedTuple):
    phase: jax.Array
    g: jax.Array           # the diagonal conductance of gmin stepping
    factor: jax.Array      # its fall per solve
    f: jax.Array           # the sources' factor of source stepping
    rise: jax.Array        # its rise per solve
    x: jax.Array           # the last good solution, where the next solve starts
    state: tuple
    solved: Solved         # the last solve
    converged: jax.Array   # the operating point found


def operating_point(system: System, solve, equations_at: Callable, x0, state0) -> Solved:
    """SPICE's operating-point strategy: plain Newton; if it fails, dynamic
    gmin stepping on the matrix diagonal from 1e-3 S down to gmin, then a
    solve without it; if that fails, source stepping from zero sources up,
    then a solve at full sources.
    ``equations_at(gshunt, source_scale)`` gives the equations of
    :func:`newton` with that diagonal conductance and source factor (both
    traced).

    Every phase is one solve per turn of a single loop, so the program
    holds one Newton loop (and one device evaluation) however many phases
    run: a loop per phase made compiling an operating point several times
    slower. Samples each go through the phases at their own pace."""
    o = system.options
    gmin_on, src_on = o.gminsteps > 0, o.srcsteps > 0
    itl1, itl2 = max(o.itl1, 100), max(o.itl2, 100)
    if not gmin_on and not src_on:
        return newton(system, solve, equations_at(0.0, 1.0), x0, state0, itl1)
    x0 = per_sample(jax.lax.stop_gradient(x0))
    state0 = jax.lax.stop_gradient(state0)
    zero_x = jnp.zeros_like(x0)
    zero_state = jax.tree_util.tree_map(jnp.zeros_like, state0)
    after_gmin = _SRC_FIRST if src_on else _DONE

    def where(c, a, b):
        return jax.tree_util.tree_map(lambda u, v: jnp.where(c, u, v), a, b)

    def more(c: _Stepping):
        return c.phase != _DONE

    def body(c: _Stepping):
        phase = c.phase
        stepping_g = phase == _GMIN
        target = jnp.minimum(c.f + c.rise, 1.0)
        g = jnp.where(stepping_g, c.g, 0.0)
        scale = jnp.select([phase == _SRC_FIRST, phase == _SRC], [0.0, target], 1.0)
        limit = jnp.where((phase == _PLAIN) | (phase == _GMIN_FINAL) | (phase == _SRC_FINAL), itl1, itl2)
        s = newton(system, solve, equations_at(g, scale), c.x, c.state, limit)
        ok = s.converged
        quick, slow = s.iterations <= 50 // 4, s.iterations > 3 * 50 // 4

        # gmin stepping: the conductance falls by `factor`, which grows after
        # quick solves, shrinks after slow ones and hard after a failure
        # (the last good solution kept).
        grown = jnp.where(quick, jnp.minimum(c.factor ** 1.5, 10.0),
                          jnp.where(slow, jnp.maximum(jnp.sqrt(c.factor), 1.00005), c.factor))
        factor = jnp.where(ok, grown, c.factor ** 0.25)
        g_next = jnp.where(ok, jnp.maximum(c.g / factor, o.gmin), c.g * c.factor / factor)
        gmin_reached = ok & (c.g <= o.gmin)
        gmin_failed = ~gmin_reached & (factor < 1.00005)
        # Source stepping: the factor rises by `rise`, which grows after
        # quick solves, shrinks after slow ones and after a failure.
        rise = jnp.where(ok, jnp.where(quick, c.rise * 1.5, jnp.where(slow, c.rise * 0.5, c.rise)),
                         jnp.minimum(c.rise / 10.0, 0.01))
        f_next = jnp.where(ok, target, c.f)
        src_reached = f_next >= 1.0
        src_failed = ~src_reached & (rise < 1e-7)

        plain_next = jnp.where(ok, _DONE, _GMIN if gmin_on else _SRC_FIRST)
        gmin_next = jnp.where(gmin_reached, _GMIN_FINAL, jnp.where(gmin_failed, after_gmin, _GMIN))
        final_next = jnp.where(ok, _DONE, after_gmin)
        first_next = jnp.where(ok, _SRC, _DONE)
        src_next = jnp.where(src_reached, _SRC_FINAL, jnp.where(src_failed, _DONE, _SRC))
        phase_next = jnp.select(
            [phase == _PLAIN, phase == _GMIN, phase == _GMIN_FINAL, phase == _SRC_FIRST, phase == _SRC],
            [plain_next, gmin_next, final_next, first_next, src_next], _DONE)

        # Where the next solve starts: zero when a stepping begins, else the
        # last good solution.
        restart = (phase_next != phase) & ((phase_next == _GMIN) | (phase_next == _SRC_FIRST))
        x_next = where(restart, zero_x, where(ok, s.x, c.x))
        state_next = where(restart, zero_state, where(ok, s.state, c.state))
        entering_gmin = restart & (phase_next == _GMIN)
        entering_src = (phase == _SRC_FIRST)
        final = (phase == _PLAIN) | (phase == _GMIN_FINAL) | (phase == _SRC_FINAL)
        return _Stepping(
            phase=phase_next,
            g=jnp.where(entering_gmin, 1e-3, jnp.where(stepping_g, g_next, c.g)),
            factor=jnp.where(entering_gmin, 10.0, jnp.where(stepping_g, factor, c.factor)),
            f=jnp.where(entering_src, 0.0, jnp.where(phase == _SRC, f_next, c.f)),
            rise=jnp.where(entering_src, 1e-3, jnp.where(phase == _SRC, rise, c.rise)),
            x=x_next, state=state_next, solved=s, converged=final & ok)

    # The first turn's solve is the plain one from x0; `solved` starts as
    # what a failed solve at x0 would leave.
    n, nnz = x0.shape[-1], system.nnz
    nothing = (jnp.zeros(n), jnp.zeros(n), jnp.zeros(nnz), jnp.zeros(nnz), jnp.zeros(n))
    empty = Solved(x0, state0, jnp.asarray(0), jnp.asarray(False), jnp.full(x0.shape, jnp.inf), nothing)
    start = _Stepping(jnp.asarray(_PLAIN), jnp.asarray(1e-3), jnp.asarray(10.0), jnp.asarray(0.0),
                      jnp.asarray(1e-3), x0, state0, empty, jnp.asarray(False))
    end = jax.lax.while_loop(more, body, start)
    return end.solved._replace(converged=end.converged)

"""Newton's method on a circuit, as SPICE runs it, and the operating-point strategy.

The loops run on constants (``jax.lax.stop_gradient``); a solution's
derivatives come from one more Newton step taken on the traced inputs
(:func:`close`), so they are the implicit-function ones, −J⁻¹ ∂F/∂p, and no
loop is differentiated.
"""

from __future__ import annotations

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

    x0 = jax.lax.stop_gradient(x0)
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


def operating_point(system: System, solve, equations_at: Callable, x0, state0) -> Solved:
    """SPICE's operating-point strategy: plain Newton; if it fails, dynamic
    gmin stepping on the matrix diagonal from 1e-3 S down to gmin, then a
    solve without it; if that fails, source stepping from zero sources up.
    ``equations_at(gshunt, source_scale)`` gives the equations of
    :func:`newton` with that diagonal conductance and source factor."""
    o = system.options
    plain = newton(system, solve, equations_at(0.0, 1.0), x0, state0, max(o.itl1, 100))
    if o.gminsteps <= 0 and o.srcsteps <= 0:
        return plain
    zero_x = jnp.zeros_like(plain.x)
    zero_state = jax.tree_util.tree_map(jnp.zeros_like, state0)

    def gmin_stepping(active):
        # The diagonal conductance falls by `factor`, which grows after
        # quick solves, shrinks after slow ones, and shrinks hard after a
        # failure (the last good solution restored).
        itl2 = max(o.itl2, 100)

        def more(c):
            g, factor, x, state, done, ok = c
            return ~done & active

        def body(c):
            g, factor, x, state, _, _ = c
            s = newton(system, solve, equations_at(g, 1.0), x, state, itl2)
            at_end = g <= o.gmin
            quick, slow = s.iterations <= 50 // 4, s.iterations > 3 * 50 // 4
            grown = jnp.where(quick, jnp.minimum(factor ** 1.5, 10.0),
                              jnp.where(slow, jnp.maximum(jnp.sqrt(factor), 1.00005), factor))
            factor_next = jnp.where(s.converged, grown, factor ** 0.25)
            g_next = jnp.where(s.converged, jnp.maximum(g / factor_next, o.gmin), g * factor / factor_next)
            x_next = jnp.where(s.converged, s.x, x)
            state_next = jax.tree_util.tree_map(lambda a, b: jnp.where(s.converged, a, b), s.state, state)
            done = (s.converged & at_end) | (factor_next < 1.00005)
            return g_next, factor_next, x_next, state_next, done, s.converged & at_end

        start = (jnp.asarray(1e-3), jnp.asarray(10.0), zero_x, zero_state, jnp.asarray(False), jnp.asarray(False))
        _, _, x, state, _, ok = jax.lax.while_loop(more, body, start)
        final = newton(system, solve, equations_at(0.0, 1.0), x, state, max(o.itl1, 100))
        return final._replace(converged=final.converged & ok)

    def source_stepping(active):
        itl2 = max(o.itl2, 100)
        first = newton(system, solve, equations_at(0.0, 0.0), zero_x, zero_state, itl2)

        def more(c):
            f, rise, x, state, failed = c
            return (f < 1.0) & (rise >= 1e-7) & ~failed & active

        def body(c):
            f, rise, x, state, _ = c
            target = jnp.minimum(f + rise, 1.0)
            s = newton(system, solve, equations_at(0.0, target), x, state, itl2)
            quick, slow = s.iterations <= 50 // 4, s.iterations > 3 * 50 // 4
            rise_ok = jnp.where(quick, rise * 1.5, jnp.where(slow, rise * 0.5, rise))
            f_next = jnp.where(s.converged, target, f)
            rise_next = jnp.where(s.converged, rise_ok, jnp.minimum(rise / 10.0, 0.01))
            x_next = jnp.where(s.converged, s.x, x)
            state_next = jax.tree_util.tree_map(lambda a, b: jnp.where(s.converged, a, b), s.state, state)
            return f_next, rise_next, x_next, state_next, jnp.asarray(False)

        start = (jnp.asarray(0.0), jnp.asarray(1e-3), first.x, first.state, ~first.converged)
        f, _, x, state, _ = jax.lax.while_loop(more, body, start)
        final = newton(system, solve, equations_at(0.0, 1.0), x, state, max(o.itl1, 100))
        return final._replace(converged=final.converged & (f >= 1.0))

    def fallback(solved, stepper, enabled):
        if not enabled:
            return solved
        return choose(system, solved.converged, lambda _: solved, stepper, ~solved.converged)

    out = fallback(plain, gmin_stepping, o.gminsteps > 0)
    return fallback(out, source_stepping, o.srcsteps > 0)

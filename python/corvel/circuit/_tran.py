"""Transient analysis: trapezoidal or Gear-2 integration with SPICE's step control.

Each time point is one step of a ``jax.lax.scan``: a loop on constants picks
the step (breakpoints at waveform corners, Newton failures cut it by 8,
local truncation errors of the charges bound it) and solves the point;
then one differentiable Newton step at that step size ties the point to
the previous one and to the parameters, so derivatives of any waveform
with respect to any element value (forward or reverse mode) are the
implicit-function ones of the discretised equations.

A fixed step (``step=``) skips the step control: every point is ``step``
after the last.
"""

from __future__ import annotations

import math
from typing import Mapping, NamedTuple

import numpy as np

import jax
import jax.numpy as jnp

from ._circuit import Circuit
from ._compiled import (checked_params, compiled, failures, mapped, nan_unless, sample_params, start_vector,
                        stepping_solve)
from ._errors import CircuitError, analysis_errors
from ._mna import System, _attach
from ._newton import choose, newton, operating_point
from ._results import Result
from ._waveforms import breakpoints

# Truncation-error factors by method and order (SPICE's).
_TRAP = (0.5, 1.0 / 12.0)
_GEAR = (0.5, 2.0 / 9.0)


class _Carry(NamedTuple):
    t: jax.Array
    h: jax.Array            # the step to try next
    h_saved: jax.Array      # the step before it was cut to land on a breakpoint
    order: jax.Array
    x: jax.Array            # x_n
    x_prev: jax.Array       # x_{n-1}
    q: jax.Array            # q_n, q_{n-1}, q_{n-2}: (3, n)
    i: jax.Array            # i_n = dq/dt at t_n
    dt: jax.Array           # t_n - t_{n-1}, t_{n-1} - t_{n-2}: (2,)
    state: tuple
    accepted: jax.Array     # points accepted so far
    bp: jax.Array           # index of the next breakpoint
    done: jax.Array
    failed: jax.Array
    first: jax.Array        # the first step after the initial point
    iterations: jax.Array
    rejected: jax.Array


def _coefficients(method: str, order, h, dt_prev):
    """a0, a1, a2 of dq/dt ≈ a0 q_{n+1} + a1 q_n + a2 q_{n-1} (plus −i_n for trap at order 2)."""
    be = (1.0 / h, -1.0 / h, 0.0 * h)
    if method == "euler":
        return be
    if method == "trap":
        second = (2.0 / h, -2.0 / h, 0.0 * h)
    else:  # variable-step BDF2
        h1, h2 = h, dt_prev
        second = ((2 * h1 + h2) / (h1 * (h1 + h2)), -(h1 + h2) / (h1 * h2), h1 / (h2 * (h1 + h2)))
    return tuple(jnp.where(order >= 2, s, b) for s, b in zip(second, be))


def _divided_difference(qs, hs):
    """The divided difference of the values qs (newest first) at points
    spaced by hs (newest first), of order len(qs) − 1."""
    diff = list(qs)
    for level in range(len(qs) - 1):
        diff = [(diff[j] - diff[j + 1]) / sum(hs[j:j + level + 1]) for j in range(len(diff) - 1)]
    return diff[0]


@analysis_errors("tran")
def tran(circuit: Circuit, tstep: float, tstop: float, params: Mapping[str, float] | None = None, *,
         tstart: float = 0.0, tmax: float | None = None, uic: bool = False, step: float | None = None,
         method: str | None = None, times=None, max_points: int | None = None, samples=None,
         solver: str = "auto") -> Result:
    """A transient from the operating point at t = 0 (or from the initial
    conditions with ``uic``) to ``tstop``.

    Args:
        tstep, tstop: as on SPICE's ``.tran`` line: ``tstep`` sets the
            waveforms' default times and the first step, ``tmax`` defaults
            to min(tstep, (tstop − tstart)/50).
        params: element values by name (differentiable).
        tstart: points before it are not returned.
        uic: start from ``Circuit.set_ic`` values (others 0) without an
            operating point.
        step: a fixed step instead of step control.
        method: "trap", "gear" or "euler" (default the circuit's option).
        times: return the waveforms interpolated (linearly) at these times
            instead of at the computed points.
        max_points: the most time points computed (default 50·tstop/tmax + 1000).
        samples: a :class:`Samples`: every sample's transient, leading axis K
            (its own steps: ``time`` is (K, points), NaN past a sample's
            last point).

    Returns:
        A :class:`Result` with scale ``time``: the accepted points (t ≥
        tstart), or ``times``. Called inside ``jax.jit`` the vectors have
        ``max_points`` rows, those past ``extra["points"]`` NaN. Also
        ``steps`` (points), ``rejected`` and ``iterations`` (Newton) in
        ``extra``. With samples, a sample that failed (its operating point,
        a step below the minimum, too many points) is NaN throughout, False
        in ``converged`` and counted in ``extra["failed"]``; nothing is raised.

    Raises:
        CircuitError: a step below the minimum (1e-11·tmax, SPICE's delmin)
            or no convergence of the initial operating point, naming the
            time and worst unknowns; more points than ``max_points``.
    """
    if not (tstep > 0 and tstop > 0 and math.isfinite(tstep) and math.isfinite(tstop)):
        raise CircuitError(f"tran: tstep and tstop must be positive, got {tstep} and {tstop}")
    system, solve = compiled(circuit, solver, samples)
    if not uic:
        system.check_dc_paths("tran")
    o = system.options
    method = method or o.method
    if method not in ("trap", "gear", "euler"):
        raise CircuitError(f"tran: method must be 'trap', 'gear' or 'euler', got {method!r}")
    if o.maxord == 1:
        method = "euler"
    tmax = tmax if tmax else min(tstep, (tstop - tstart) / 50.0)
    if step is not None:
        if not step > 0:
            raise CircuitError(f"tran: a fixed step must be positive, got {step}")
        count = int(math.ceil(tstop / step - 1e-9))
        max_points = count
    elif max_points is None:
        max_points = int(50 * tstop / tmax) + 1000
    params, axes = sample_params(system, checked_params(system, params), samples)
    waveforms = [e.waveform.resolve(tstep, tstop) if e.waveform is not None else None for e in system.sources]
    corners = breakpoints([w for w in waveforms if w is not None], tstop)
    # The steps' matrices G + C/h stay close to one another: their solves
    # keep one pivot order where the solver is chosen automatically.
    step_solve = stepping_solve(circuit, system, solve, solver, samples, step if step is not None else tmax)

    def run_with(solves):
        return _compile(system, solves, method, float(tstep), float(tstop), float(tmax), bool(uic), step,
                        int(max_points), tuple(waveforms), corners, samples, axes)(params)

    t_all, x_all, valid, carry, op_ok = run_with((solve, step_solve))
    if (samples is None and step_solve is not solve and not isinstance(carry.failed, jax.core.Tracer)
            and bool(carry.failed)):
        # The kept pivot order may have gone bad where the circuit moved far
        # from the matrix it was chosen on: once more with a pivot search
        # in every solve.
        t_all, x_all, valid, carry, op_ok = run_with((solve, solve))
    if samples is not None:
        return _sampled_result(system, samples, t_all, x_all, valid, carry, tstart, tstop, times)
    _raise_if_failed(system, carry, op_ok, 1e-11 * tmax)
    keep = valid & (t_all >= tstart - 1e-15 * tstop)
    extra = {"points": jnp.sum(keep), "rejected": carry.rejected, "iterations": carry.iterations}
    if times is not None:
        times = jnp.asarray(times, jnp.float64)
        t_sorted = jnp.where(valid, t_all, jnp.inf)
        xs = jax.vmap(lambda col: jnp.interp(times, t_sorted, col), in_axes=1, out_axes=1)(
            jnp.where(valid[:, None], x_all, 0.0))
        return Result("tran", system.unknowns, xs, "time", times, converged=~carry.failed, extra=extra)
    if not isinstance(keep, jax.core.Tracer):
        index = np.flatnonzero(np.asarray(keep))
        return Result("tran", system.unknowns, x_all[index], "time", t_all[index],
                      converged=~carry.failed, extra=extra)
    return Result("tran", system.unknowns, nan_unless(keep, x_all), "time", jnp.where(keep, t_all, jnp.nan),
                  converged=~carry.failed, extra=extra)


def _sampled_result(system: System, samples, t_all, x_all, valid, carry: _Carry, tstart, tstop, times):
    """Every sample's waveforms (leading axis K); a failed sample's all NaN."""
    ok = ~carry.failed & carry.done
    keep = valid & (t_all >= tstart - 1e-15 * tstop) & ok[:, None]
    extra = {"points": jnp.sum(keep, axis=1), "rejected": carry.rejected, "iterations": carry.iterations,
             **failures(samples, ok)}
    if times is not None:
        times = jnp.asarray(times, jnp.float64)

        def interpolated(t, x, keep):
            t_sorted = jnp.where(keep, t, jnp.inf)
            return jax.vmap(lambda col: jnp.interp(times, t_sorted, col), in_axes=1, out_axes=1)(
                jnp.where(keep[:, None], x, 0.0))

        xs = nan_unless(jnp.broadcast_to(ok[:, None], (ok.size, times.size)),
                        jax.vmap(interpolated)(t_all, x_all, keep))
        return Result("tran", system.unknowns, xs, "time", times, converged=ok, extra=extra)
    if not isinstance(keep, jax.core.Tracer):
        # The points any sample kept (with a fixed step, every sample's).
        index = np.flatnonzero(np.asarray(keep).any(axis=0))
        x_all, t_all, keep = x_all[:, index], t_all[:, index], keep[:, index]
    return Result("tran", system.unknowns, nan_unless(keep, x_all), "time", jnp.where(keep, t_all, jnp.nan),
                  converged=ok, extra=extra)


def _raise_if_failed(system: System, carry: _Carry, op_ok, delmin: float) -> None:
    if isinstance(carry.failed, jax.core.Tracer):
        return
    if not bool(op_ok):
        raise CircuitError("tran: the operating point at t = 0 did not converge")
    if bool(carry.failed):
        raise CircuitError(f"tran: timestep too small after t = {float(carry.t):.6g} s: Newton "
                           f"failed or the truncation error needed steps below the minimum {delmin:.3g} s")
    if not bool(carry.done):
        raise CircuitError(f"tran: more time points than max_points before tstop "
                           f"(stopped at t = {float(carry.t):.6g} s); pass a larger max_points")


def _compile(system: System, solves, method, tstep, tstop, tmax, uic, step, max_points, waveforms, corners,
             samples=None, axes=None):
    key = ("tran", solves, method, tstep, tstop, tmax, uic, step, max_points, waveforms, tuple(corners),
           None if axes is None else tuple(sorted(axes.items())))
    cache = system.__dict__.setdefault("_jit", {})
    if key not in cache:
        cache[key] = jax.jit(mapped(lambda params: _run(system, solves, method, tstep, tstop, tmax, uic, step,
                                                        max_points, waveforms, corners, params), samples, axes))
    return cache[key]


def _run(system: System, solves, method, tstep, tstop, tmax, uic, step, max_points, waveforms, corners, params):
    solve, step_solve = solves  # (the operating point's, the steps')
    o = system.options
    n = system.size
    lin = system.lin(params)
    tangents = system.device_tangents(params)
    factors = _GEAR if method == "gear" else _TRAP
    delmin = 1e-11 * tmax
    first_bp = float(corners[0]) if len(corners) else tstop
    corners = jnp.asarray(np.append(corners, np.inf))

    fixed_params, fixed_lin = jax.lax.stop_gradient((params, lin))

    def sources_at(t, constant=False):
        return system.tran_values(waveforms, fixed_params if constant else params, t)

    # The initial point.
    start = dict(system.circuit.ic if uic else system.circuit.nodeset)
    if uic:  # inductors start at their own initial currents
        start.update({f"{e.name}#branch": e.ic for e in system.linear if e.kind == "L" and e.ic is not None})
    x_start = jnp.asarray(start_vector(system, start))
    state0 = system.initial_state()
    # `.ic` without uic: those nodes are held at their values through the
    # operating point by a 1e10 S conductance to them, as SPICE does.
    pinned = np.asarray([system.unknowns.index(k) for k in system.circuit.ic if k in system.unknowns],
                        dtype=np.int64)
    pinned_values = jnp.asarray([v for k, v in system.circuit.ic.items() if k in system.unknowns])
    pin_at = jnp.asarray(system.diagonal[pinned])

    def hold(r, jac, x):
        if pinned.size == 0:
            return r, jac
        return (r.at[pinned].add(1e10 * (x[pinned] - pinned_values)), jac.at[pin_at].add(1e10))
    if uic:
        x0, op_ok = x_start, jnp.asarray(True)
    else:
        src0 = sources_at(0.0)

        def equations_at(gshunt, scale):
            def equations(x, state, limiting):
                ev = system.evaluate(x, fixed_src0 * scale, fixed_lin, state=state, limiting=limiting,
                                     gshunt=gshunt)
                return (*hold(ev.currents, ev.conductances, x), ev)
            return equations

        fixed_src0 = jax.lax.stop_gradient(src0)
        solved = jax.lax.stop_gradient(operating_point(system, solve, equations_at, x_start, state0))
        ev = system.evaluate(solved.x, src0, lin, tangents=tangents)
        r, jac = hold(ev.currents, ev.conductances, solved.x)
        x0 = jax.lax.stop_gradient(solved.x) - solve(jax.lax.stop_gradient(jac), r)
        op_ok = solved.converged
    ev0 = system.evaluate(x0, sources_at(0.0), lin, kind="tran", tangents=tangents)
    q0 = ev0.charges
    h0 = min(tstop / 100.0, tstep) / 10.0
    h0 = min(h0, 0.1 * min(tstop / 50.0, first_bp)) / 10.0 if step is None else step

    carry = _Carry(t=jnp.asarray(0.0), h=jnp.asarray(h0), h_saved=jnp.asarray(tstop / 50.0),
                   order=jnp.asarray(1), x=x0, x_prev=x0, q=jnp.stack([q0, q0, q0]), i=jnp.zeros(n),
                   dt=jnp.asarray([h0, h0]), state=state0, accepted=jnp.asarray(0), bp=jnp.asarray(0),
                   done=jnp.asarray(False), failed=~op_ok, first=jnp.asarray(True),
                   iterations=jnp.asarray(0), rejected=jnp.asarray(0))

    def equations_for(t_new, h, order, c: _Carry, constant=False):
        a0, a1, a2 = _coefficients(method, order, h, c.dt[0])
        trap2 = (method == "trap") & (order >= 2)
        history = a1 * c.q[0] + a2 * c.q[1] - jnp.where(trap2, c.i, 0.0)
        src = sources_at(t_new, constant)
        lin_used = fixed_lin if constant else lin

        def equations(x, state, limiting):
            ev = system.evaluate(x, src, lin_used, state=state, limiting=limiting, kind="tran")
            r = ev.currents + a0 * ev.charges + history
            return r, ev.conductances + a0 * ev.capacitances, ev._replace(
                limit_currents=ev.limit_currents + a0 * ev.limit_charges)

        return equations, a0, history

    def lte_limit(q_new, i_new, c: _Carry, h, order):
        """The step the charges' truncation error allows at this order."""
        hs = [h, c.dt[0], c.dt[1]]
        qs = [q_new, c.q[0], c.q[1], c.q[2]]
        tol = jnp.maximum(o.abstol + o.reltol * jnp.maximum(jnp.abs(i_new), jnp.abs(c.i)),
                          o.reltol * jnp.maximum(jnp.maximum(jnp.abs(q_new), jnp.abs(c.q[0])), o.chgtol) / h)
        limits = []
        for k in (1, 2):
            d = _divided_difference(qs[:k + 2], hs[:k + 1])
            ratio = o.trtol * tol / jnp.maximum(o.abstol, factors[k - 1] * jnp.abs(d))
            limits.append(jnp.min(ratio ** (1.0 / k)))
        return jnp.where(order >= 2, limits[1], limits[0]), limits[1]

    def attempt(c: _Carry):
        """Picks the step and solves the point, on constants; returns the
        accepted step, order and solution."""
        c = jax.lax.stop_gradient(c)

        def choose(h, c):
            if step is not None:
                return jnp.minimum(h, tstop - c.t), c.order, c.h_saved
            h = jnp.minimum(h, tmax)
            bp_time = corners[c.bp]
            at_bp = (c.first | (jnp.abs(c.t - corners[jnp.maximum(c.bp - 1, 0)]) <= 1e-13 * tstop)
                     & (c.bp > 0))
            order = jnp.where(at_bp | c.first, 1, c.order)
            gap = corners[jnp.minimum(c.bp + 1, corners.size - 1)] - bp_time
            h = jnp.where(at_bp & ~c.first, jnp.minimum(h, 0.1 * jnp.minimum(c.h_saved, jnp.where(
                jnp.isfinite(gap), gap, c.h_saved))), h)
            saved = jnp.where(c.t + h > bp_time, h, c.h_saved)
            h = jnp.where(c.t + h >= bp_time - delmin, bp_time - c.t,
                          jnp.where((bp_time < tstop) & (c.t + 1.9 * h > bp_time), (bp_time - c.t) / 2, h))
            return h, order, saved

        def more(s):
            h, order, ok, tries, x, state, iters, _, _, _ = s
            return ~ok & (h > 0)

        def body(s):
            h, order, _, tries, _, _, iters, rejected, too_small, _ = s
            t_new = c.t + h
            equations, a0, history = equations_for(t_new, h, order, c, constant=True)
            guess = c.x + (c.x - c.x_prev) * (h / c.dt[0]) * (c.accepted > 0)
            sol = newton(system, step_solve, equations, guess, c.state, max(o.itl4, 100), initial="on")
            # The charges at the solution from the last evaluation and its
            # update (first order: the update is within tolerance).
            _, q_last, _, c_last, dx = sol.last
            q_new = q_last + system.matvec(c_last, dx)
            i_new = a0 * q_new + history
            limit, limit2 = lte_limit(q_new, i_new, c, h, order)
            h_new = jnp.minimum(2.0 * h, limit)
            lte_ok = (h_new > 0.9 * h) | c.first | (step is not None) | (c.accepted < 1)
            ok = sol.converged & lte_ok
            # After a Newton failure the step falls by 8 at order 1; after
            # a truncation-error rejection it becomes what the error allows.
            h_retry = jnp.where(sol.converged, h_new, h / 8.0)
            order_retry = jnp.where(sol.converged, order, 1)
            small = (h_retry <= delmin) & ~ok
            stop = small & (h <= delmin)
            h_retry = jnp.where(small & ~stop, delmin, h_retry)
            return (jnp.where(ok, h, jnp.where(stop, 0.0, h_retry)), jnp.where(ok, order, order_retry), ok,
                    tries + 1, sol.x, sol.state, iters + sol.iterations, rejected + (~ok), stop, sol.last)

        h, order, saved = choose(c.h, c)
        x0 = c.x
        nothing = (jnp.zeros(n), jnp.zeros(n), jnp.zeros(system.nnz), jnp.zeros(system.nnz), jnp.zeros(n))
        s = jax.lax.while_loop(more, body, (h, order, jnp.asarray(False), 0, x0, c.state, c.iterations,
                                            c.rejected, jnp.asarray(False), nothing))
        h, order, ok, _, x, state, iters, rejected, too_small, last = s
        return h, order, saved, ok, x, state, iters, rejected, last

    def advance(c: _Carry, _):
        def go(c):
            h, order, saved, ok, x_star, state, iters, rejected, last = jax.lax.stop_gradient(attempt(c))
            t_new = c.t + h
            _, a0, history = equations_for(t_new, h, order, c)
            # The closing step reuses the last Newton evaluation (moved to
            # the solution to first order) for its values; the parameters'
            # derivatives at the solution come on top, zero in value.
            f_last, q_last, g_last, c_last, dx = last
            df, dq = system.parameter_terms(x_star, sources_at(t_new), lin, kind="tran", tangents=tangents)
            f_star = f_last + system.matvec(g_last, dx) + df
            q_star = q_last + system.matvec(c_last, dx) + dq
            r = f_star + a0 * q_star + history
            x_new = x_star - step_solve(g_last + a0 * c_last, r)
            q_new = _attach(system, q_star, c_last, x_new)
            i_new = a0 * q_new + history
            # The next step and order: twice this one at most, within what
            # the truncation error allows; order 2 once it predicts a step
            # above 1.05 h.
            limit, limit2 = jax.lax.stop_gradient(_limits(q_new, i_new, c, h, order))
            h_next = jnp.minimum(2.0 * h, limit) if step is None else jnp.asarray(step)
            raise_order = (order == 1) & (limit2 > 1.05 * h) & (c.accepted >= 1) & (method != "euler")
            order_next = jnp.where(raise_order, 2, order)
            reached = t_new >= corners[c.bp] - 1e-13 * tstop
            bp_next = jnp.where(reached, c.bp + 1, c.bp)
            failed = ~ok
            new = _Carry(t=t_new, h=jnp.where(ok, h_next, h), h_saved=saved, order=order_next, x=x_new,
                         x_prev=c.x, q=jnp.stack([q_new, c.q[0], c.q[1]]), i=i_new,
                         dt=jnp.stack([h, c.dt[0]]), state=state, accepted=c.accepted + 1, bp=bp_next,
                         done=t_new >= tstop * (1 - 1e-12), failed=failed, first=jnp.asarray(False),
                         iterations=iters, rejected=rejected)
            new = jax.tree_util.tree_map(lambda a, b: jnp.where(failed, a, b), c._replace(failed=failed), new)
            return new, (t_new, x_new, ok)

        def skip(c):
            return c, (jnp.asarray(jnp.nan), jnp.full(n, jnp.nan), jnp.asarray(False))

        return choose(system, c.done | c.failed, skip, go, c)

    def _limits(q_new, i_new, c, h, order):
        return lte_limit(q_new, i_new, c, h, order)

    carry, (ts, xs, valid) = jax.lax.scan(advance, carry, None, length=max_points)
    if uic:
        t_all, x_all, v_all = ts, xs, valid
    else:
        t_all = jnp.concatenate([jnp.zeros(1), ts])
        x_all = jnp.concatenate([x0[None], xs])
        v_all = jnp.concatenate([op_ok[None], valid])
    return t_all, x_all, v_all, carry, op_ok

"""Time functions of independent sources, as SPICE defines them.

Each waveform is a record of its parameters as written (``None`` where a
parameter was left out); :func:`resolve` fills the defaults that depend on
the transient's ``tstep`` and ``tstop``, and the resolved waveform gives its
value at a time (a JAX expression, so a traced time works) and its corners
(breakpoints for the step control).
"""

from __future__ import annotations

import dataclasses
import math
from typing import Sequence

import numpy as np

import jax.numpy as jnp


@dataclasses.dataclass(frozen=True)
class Pulse:
    """PULSE(v1 v2 td tr tf pw per np): a trapezoidal pulse train.

    Omitted times take SPICE's defaults when the transient resolves them:
    ``tr``/``tf`` its ``tstep`` (also when given ≤ 0), ``per`` its ``tstop``
    (also when given ≤ 0), ``pw`` 0 when exactly five values are written
    and ``tstop`` when fewer (or given < 0); ``np`` > 0 ends the train after
    that many pulses."""

    v1: float
    v2: float
    td: float | None = None
    tr: float | None = None
    tf: float | None = None
    pw: float | None = None
    per: float | None = None
    np: float | None = None

    def resolve(self, tstep: float, tstop: float) -> "Pulse":
        tr = self.tr if self.tr is not None and self.tr > 0 else tstep
        tf = self.tf if self.tf is not None and self.tf > 0 else tstep
        if self.pw is None:
            # Exactly five values written (td, tr and tf given): a zero width.
            given = all(x is not None for x in (self.td, self.tr, self.tf))
            pw = 0.0 if given else tstop
        else:
            pw = tstop if self.pw < 0 else self.pw
        per = tstop if self.per is None or self.per <= 0 else self.per
        return Pulse(self.v1, self.v2, self.td or 0.0, tr, tf, pw, per, self.np or 0.0)

    def at_zero(self) -> float:
        return self.v1

    def value(self, t):
        v1, v2, td, tr, tf, pw, per = self.v1, self.v2, self.td, self.tr, self.tf, self.pw, self.per
        tp = t - td
        # Reduced modulo the period only past the first one, as SPICE does.
        tpp = jnp.where(tp > per, jnp.mod(tp, per), tp)
        rise = v1 + (v2 - v1) * tpp / tr
        fall = v2 + (v1 - v2) * (tpp - tr - pw) / tf
        out = jnp.where(tpp <= 0, v1, jnp.where(tpp < tr, rise, jnp.where(tpp <= tr + pw, v2,
                        jnp.where(tpp < tr + pw + tf, fall, v1))))
        if self.np and self.np > 0:
            out = jnp.where(tp > self.np * per, v1, out)
        return out

    def corners(self, tstop: float) -> list[float]:
        out = []
        count = self.np if self.np and self.np > 0 else math.inf
        k = 0
        while k < count:
            start = self.td + k * self.per
            if start > tstop:
                break
            out += [start, start + self.tr, start + self.tr + self.pw, start + self.tr + self.pw + self.tf]
            k += 1
            if len(out) > 4_000_000:
                raise ValueError("PULSE has more than a million periods before tstop")
        return out


@dataclasses.dataclass(frozen=True)
class Sin:
    """SIN(vo va freq td theta phase): a damped sine; ``freq`` defaults to
    1/tstop (also when 0), ``phase`` in degrees."""

    vo: float
    va: float
    freq: float | None = None
    td: float = 0.0
    theta: float = 0.0
    phase: float = 0.0

    def resolve(self, tstep: float, tstop: float) -> "Sin":
        return dataclasses.replace(self, freq=self.freq or 1.0 / tstop)

    def at_zero(self) -> float:
        return self.vo + self.va * math.sin(math.radians(self.phase))

    def value(self, t):
        tp = t - self.td
        phi = math.radians(self.phase)
        on = self.vo + self.va * jnp.exp(-self.theta * tp) * jnp.sin(2 * math.pi * self.freq * tp + phi)
        return jnp.where(tp <= 0, self.vo + self.va * math.sin(phi), on)

    def corners(self, tstop: float) -> list[float]:
        return [self.td] if self.td > 0 else []


@dataclasses.dataclass(frozen=True)
class Exp:
    """EXP(v1 v2 td1 tau1 td2 tau2): an exponential rise and fall; omitted
    (or zero) times default to tstep, ``td2`` to td1 + tstep."""

    v1: float
    v2: float
    td1: float | None = None
    tau1: float | None = None
    td2: float | None = None
    tau2: float | None = None

    def resolve(self, tstep: float, tstop: float) -> "Exp":
        td1 = self.td1 or tstep
        return Exp(self.v1, self.v2, td1, self.tau1 or tstep, self.td2 or td1 + tstep, self.tau2 or tstep)

    def at_zero(self) -> float:
        return self.v1

    def value(self, t):
        v1, v2 = self.v1, self.v2
        rise = v1 + (v2 - v1) * (1 - jnp.exp(-(t - self.td1) / self.tau1))
        fall = rise + (v1 - v2) * (1 - jnp.exp(-(t - self.td2) / self.tau2))
        return jnp.where(t <= self.td1, v1, jnp.where(t <= self.td2, rise, fall))

    def corners(self, tstop: float) -> list[float]:
        return [self.td1, self.td2]


@dataclasses.dataclass(frozen=True)
class Pwl:
    """PWL(t1 v1 t2 v2 ...) with its optional ``r`` and ``td``: straight
    lines between the points, the first value before them and the last
    after them; ``r``: repeat from that time point to the end (``r=0`` the
    whole list); ``td``: a delay."""

    times: tuple[float, ...]
    values: tuple[float, ...]
    r: float | None = None
    td: float = 0.0

    def __post_init__(self):
        if len(self.times) != len(self.values) or not self.times:
            raise ValueError("PWL needs pairs of time and value")
        if np.any(np.diff(self.times) < 0):
            raise ValueError("PWL times must not decrease")
        if self.r is not None and self.r >= 0 and self.r not in self.times[:-1]:
            raise ValueError(f"PWL r={self.r} must be one of its time points before the last")

    def resolve(self, tstep: float, tstop: float) -> "Pwl":
        return self

    def at_zero(self) -> float:
        return float(np.interp(-self.td, self.times, self.values))

    def value(self, t):
        times, values = jnp.asarray(self.times), jnp.asarray(self.values)
        tp = t - self.td
        if self.r is not None and self.r >= 0:
            start, end = self.r, self.times[-1]
            tp = jnp.where(tp > end, start + jnp.mod(tp - end, end - start), tp)
        return jnp.interp(tp, times, values)

    def corners(self, tstop: float) -> list[float]:
        out = [t + self.td for t in self.times]
        if self.r is not None and self.r >= 0:
            start, end = self.r, self.times[-1]
            inner = [t for t in self.times if start < t <= end]
            k = 1
            while end + self.td + (k - 1) * (end - start) <= tstop:
                out += [t + self.td + k * (end - start) for t in inner]
                k += 1
        return out


Waveform = Pulse | Sin | Exp | Pwl


def breakpoints(waveforms: Sequence[Waveform], tstop: float) -> np.ndarray:
    """Every corner of the resolved waveforms in (0, tstop], sorted, with
    tstop; corners closer together than 1e-13 relative to tstop are merged."""
    points = [t for w in waveforms for t in w.corners(tstop) if 0 < t <= tstop]
    points = np.unique(np.asarray(points + [tstop], dtype=np.float64))
    keep = np.concatenate([[True], np.diff(points) > 1e-13 * tstop]) if points.size else points
    return points[keep]

"""Monte Carlo samples and corners of a circuit: K copies with their own values."""

from __future__ import annotations

import dataclasses
from typing import Mapping

import numpy as np

from ._errors import CircuitError


@dataclasses.dataclass(frozen=True)
class Samples:
    """K samples of a circuit, for any analysis (``samples=``).

    Args:
        count: K.
        devices: ``{device: {parameter: values}}``, each value a scalar or
            ``(K,)``: the devices' parameters per sample (a draw per
            instance and sample, a corner's card...). The samples' devices
            are set up once, together; every Newton iteration evaluates all
            of them in one call per model.
        elements: ``{element: (K,) values}``: element values per sample
            (resistances, source values...), differentiable like ``params``.
        temperature: degrees Celsius per sample ``(K,)`` (devices), or None.

    An analysis of samples returns vectors with a leading axis of K and
    ``converged`` per sample; a sample that failed (no convergence, a step
    too small) is NaN and counted in ``extra["failed"]``, never averaged in
    silently: take statistics over ``result.converged`` samples.
    """

    count: int
    devices: Mapping[str, Mapping[str, object]] = dataclasses.field(default_factory=dict)
    elements: Mapping[str, object] = dataclasses.field(default_factory=dict)
    temperature: object = None

    def __post_init__(self):
        if not isinstance(self.count, (int, np.integer)) or isinstance(self.count, bool) or self.count < 1:
            raise CircuitError(f"samples: count must be a positive integer, got {self.count!r}")

    def column(self, what: str, values) -> np.ndarray:
        """``values`` as (K,) finite floats; a NaN is refused (in a parameter
        row it would silently mean the model's default)."""
        try:
            out = np.broadcast_to(np.asarray(values, dtype=np.float64), (self.count,))
        except ValueError:
            raise CircuitError(f"samples: {what} needs a scalar or {self.count} values, "
                               f"got shape {np.shape(values)}") from None
        if not np.all(np.isfinite(out)):
            k = int(np.flatnonzero(~np.isfinite(out))[0])
            raise CircuitError(f"samples: {what} of sample {k} is {out[k]}, not a finite number")
        return out

    def key(self):
        """A hashable identity for caching compiled systems."""
        return id(self)

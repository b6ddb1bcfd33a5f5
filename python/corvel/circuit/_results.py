"""Results of analyses: named vectors as SPICE names them."""

from __future__ import annotations

import re
from typing import Iterator, Mapping

import numpy as np

import jax
import jax.numpy as jnp

from ._errors import CircuitError

_NAME = re.compile(r"^\s*([vi])\s*\(\s*([^,()\s]+)\s*(?:,\s*([^,()\s]+)\s*)?\)\s*$", re.I)


@jax.tree_util.register_pytree_node_class
class Result(Mapping):
    """An analysis' vectors by name.

    ``result["v(out)"]`` is a node's voltage, ``result["v(out,ref)"]`` the
    difference of two, ``result["i(vdd)"]`` the current of a voltage source,
    inductor or E/H source (into its + terminal, through it), and the scale
    of the analysis is ``result["time"]``, ``result["frequency"]`` or
    ``result["sweep"]``. Internal nodes of devices are ``v(device#node)``.
    Leading axes are those of the analysis (sweep points, time points,
    frequencies; samples first under Monte Carlo). ``converged`` flags the
    points (or samples) whose solves met the tolerances: the vectors of
    others are NaN. ``keys()`` lists every name.

    A result is a pytree: analyses return it from inside ``jax.jit`` and
    ``jax.vmap``, and ``jax.grad`` reaches its vectors.
    """

    def __init__(self, analysis: str, unknowns: tuple[str, ...], x, scale_name: str | None = None,
                 scale=None, converged=None, extra: Mapping | None = None):
        self.analysis, self.unknowns = analysis, tuple(unknowns)
        self.x, self.scale_name, self.scale = x, scale_name, scale
        self.converged = converged
        self.extra = dict(extra or {})
        # Names are case-insensitive as in SPICE, both ways: a model may
        # spell its internal nodes in capitals (PSP's ``m1#GP``).
        self._index = {}
        for k, name in enumerate(self.unknowns):
            self._index.setdefault(name.lower(), k)

    def tree_flatten(self):
        return (self.x, self.scale, self.converged, self.extra), (self.analysis, self.unknowns, self.scale_name)

    @classmethod
    def tree_unflatten(cls, aux, children):
        x, scale, converged, extra = children
        return cls(aux[0], aux[1], x, aux[2], scale, converged, extra)

    def _column(self, name: str):
        if name == "0":
            return jnp.zeros(self.x.shape[:-1], self.x.dtype)
        if name not in self._index:
            raise CircuitError(f"{self.analysis}: no node or branch named {name!r}")
        return self.x[..., self._index[name]]

    def __getitem__(self, name: str):
        key = name.strip().lower()
        if self.scale_name is not None and key == self.scale_name:
            return self.scale
        if key in self.extra:
            return self.extra[key]
        match = _NAME.match(key)
        if match is None:
            raise CircuitError(f"{self.analysis}: no vector named {name!r} (vectors are v(node), "
                               f"v(node,ref), i(source){', ' + self.scale_name if self.scale_name else ''}"
                               f"{', ' + ', '.join(self.extra) if self.extra else ''})")
        kind, a, b = match.groups()
        if kind.lower() == "i":
            if b is not None:
                raise CircuitError(f"{self.analysis}: a current takes one name, got {name!r}")
            if f"{a}#branch" not in self._index:
                raise CircuitError(f"{self.analysis}: {a!r} has no branch current (voltage sources, "
                                   "inductors and E/H sources have one)")
            return self._column(f"{a}#branch")
        value = self._column(a)
        return value if b is None else value - self._column(b)

    def __iter__(self) -> Iterator[str]:
        names = [self.scale_name] if self.scale_name else []
        names += [f"i({u[:-7]})" if u.endswith("#branch") else f"v({u})" for u in self.unknowns]
        return iter(names + list(self.extra))

    def __len__(self) -> int:
        return sum(1 for _ in self)

    def __repr__(self) -> str:
        shape = getattr(self.x, "shape", None)
        return f"Result({self.analysis!r}, {len(self)} vectors, unknowns shape {shape})"

    def to_numpy(self, prefix: str = "") -> dict[str, np.ndarray]:
        """Every vector as a NumPy array, keyed ``prefix + name``."""
        # One conversion of the solution, then views of its columns.
        out = {prefix + self.scale_name: np.asarray(self.scale)} if self.scale_name else {}
        x = np.asarray(self.x)
        for k, u in enumerate(self.unknowns):
            out[prefix + (f"i({u[:-7]})" if u.endswith("#branch") else f"v({u})")] = x[..., k]
        out.update((prefix + name, np.asarray(value)) for name, value in self.extra.items())
        return out

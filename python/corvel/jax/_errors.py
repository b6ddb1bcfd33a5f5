"""The errors of the JAX layer."""

from __future__ import annotations

import math
from typing import NamedTuple, Sequence


class CorvelError(Exception):
    """An error of the JAX layer: a refused call or an unsupported derivative."""


class LoadError(CorvelError):
    """A model library could not be loaded; ``message`` is the core's own text."""

    def __init__(self, path: str, message: str):
        super().__init__(message or f"cannot load {path}")
        self.path = path
        self.message = message


class SetupError(NamedTuple):
    """One problem a model reported while setting a device up.

    ``device`` is the row of the prepared parameters (over all shards),
    ``parameter`` its name (column ``param_id``), ``value`` the value the row
    gave (NaN: the model's default) and ``code`` the model's error code
    (1: parameter out of bounds).
    """

    device: int
    parameter: str
    param_id: int
    value: float
    code: int

    def describe(self) -> str:
        given = "default" if math.isnan(self.value) else f"{self.value:g}"
        what = "out of bounds" if self.code == 1 else f"error code {self.code}"
        return f"device {self.device}: {self.parameter} = {given} ({what})"


class ParameterError(CorvelError):
    """The model reported parameters out of bounds while :meth:`Model.prepare`
    set devices up; ``errors`` lists them as :class:`SetupError` records."""

    SHOWN = 5

    def __init__(self, model_name: str, errors: Sequence[SetupError]):
        self.errors = tuple(errors)
        devices = len({e.device for e in self.errors})
        shown = "; ".join(e.describe() for e in self.errors[:self.SHOWN])
        rest = len(self.errors) - self.SHOWN
        more = f"; and {rest} more" if rest > 0 else ""
        super().__init__(
            f"model {model_name!r} reported {len(self.errors)} setup error(s) on {devices} device(s): "
            f"{shown}{more}. The model substitutes its own values for these; pass "
            "allow_setup_errors=True to accept them (to prepare(): then see Batch.setup_errors)")

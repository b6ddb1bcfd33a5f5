"""One evaluation path for models and batches.

A :class:`Model` and a :class:`Batch` each describe where their calls go, a
call site: the table's id kind and the ids, the voltages as rows and the
per-row operands that follow them, how a call is dispatched over shards, and
the model's extents. ``evaluate``, ``residual`` and ``noise`` are written once
over a site.
"""

from __future__ import annotations

from typing import Any, Callable, NamedTuple

from . import _calls
from ._rows import _options, _restore
from ._targets import COMPACT, DENSE, OPVAR, _result_names, _target_of
from ._errors import CorvelError
from ._results import (CompactEvaluation, Evaluation, LimitedCompactEvaluation, LimitedEvaluation,
                       OperatingPointEvaluation, Residual)


class _Site(NamedTuple):
    """Where one evaluation's calls go."""

    model: Any             # the Model evaluated
    ids_kind: str          # the table's id kind: "model" or "handle"
    ids: Any               # the id operand
    rows: Any              # the voltages as rows (devices, num_nodes)
    lead: tuple            # the device axes the rows were flattened from
    operands: tuple        # the per-row operands after the voltages, in call order
    operand_names: tuple   # what they are called in derivative errors
    options: tuple         # the per-row options the site takes ("time", "temperature")
    extents: tuple         # the model's extents ((name, size) pairs)
    # (function, ids, rows, operands, shared) -> outputs: one call, or one per shard.
    dispatch: Callable
    # (columns, values): refuses declared parameter values the site cannot take.
    check_declared: Callable

    def call(self, function, operands: tuple, shared: tuple = ()):
        return self.dispatch(function, self.ids, self.rows, operands, shared)


# Fields a target may have no result for: a batch's node mapping is fixed at
# setup and read once (Batch.node_mapping), not per call.
_ABSENT = {"model": frozenset(), "handle": frozenset({"node_mapping"})}


def _named(cls, names, outputs, absent: frozenset = frozenset()):
    """``cls`` from outputs named by the table. Each field is a result of
    that name; only those of ``absent`` may have none (and are None). A field
    the table does not name, or a result no field takes, raises RuntimeError:
    the table and the result types disagree."""
    named = dict(zip(names, outputs))
    missing = [field for field in cls._fields if field not in named and field not in absent]
    unplaced = [name for name in named if name not in cls._fields]
    if missing or unplaced:
        raise RuntimeError(f"{cls.__name__} and the table's results {list(names)} disagree: "
                           f"no result for {missing}, no field for {unplaced}")
    return cls(**{field: named.get(field) for field in cls._fields})


def _evaluate(site: _Site, compact: bool, limiting: str, time, temperature, opvars=None):
    """The site's full or compact evaluation, with options; with ``opvars``
    (names of the model's operating-point variables) the dense evaluation
    with those variables."""
    if opvars is not None:
        return _evaluate_opvars(site, compact, limiting, time, temperature, opvars)
    attrs, extra = _options(site.lead, limiting, time, temperature)
    outputs_set = COMPACT if compact else DENSE
    call = _calls._evaluation(site.ids_kind, outputs_set, site.extents, attrs)
    outputs = _restore(site.call(call, site.operands + extra), site.lead)
    if limiting != "off":
        cls = LimitedCompactEvaluation if compact else LimitedEvaluation
    else:
        cls = CompactEvaluation if compact else Evaluation
    return _named(cls, _result_names(_target_of(site.ids_kind, outputs_set), attrs), outputs,
                  _ABSENT[site.ids_kind])


def _evaluate_opvars(site: _Site, compact: bool, limiting: str, time, temperature, opvars):
    """The dense evaluation of the site with the operating-point variables
    named ``opvars``: an :class:`OperatingPointEvaluation`."""
    if compact or limiting != "off":
        raise CorvelError("opvars come with the dense evaluation without limiting: "
                          "give compact=False and limiting='off'")
    if isinstance(opvars, str):
        raise CorvelError(f"opvars must be a sequence of names, got the string {opvars!r}")
    ids = tuple(site.model.opvar_index(name) for name in opvars)
    attrs, extra = _options(site.lead, limiting, time, temperature)
    call = _calls._opvar_evaluation(site.ids_kind, ids, site.extents, attrs)
    outputs = _restore(site.call(call, site.operands + extra), site.lead)
    return _named(OperatingPointEvaluation, _result_names(_target_of(site.ids_kind, OPVAR), attrs),
                  outputs)


# What an operand is called where parameters are declared differentiable.
_UNDECLARED_NAMES = {"parameters": "parameters (other than those declared)"}


def _residual(site: _Site, differentiable, time, temperature) -> Residual:
    """The site's differentiable residual: in voltages, and in the parameters
    ``differentiable`` declares (by name, with their values)."""
    if not differentiable:
        attrs, extra = _options(site.lead, "off", time, temperature)
        names = site.operand_names + tuple(name for name, _ in attrs)
        call = _calls._residual_call(site.ids_kind, attrs, names)
        return Residual(*_restore(site.call(call, site.operands + extra), site.lead))
    if time is not None or temperature is not None:
        raise CorvelError(f"residual() takes {' and '.join(site.options)} without differentiable "
                          "parameters only")
    columns, values = site.model._declared(differentiable, site.lead)
    site.check_declared(columns, values)
    param_names = site.model.param_names
    names = tuple(_UNDECLARED_NAMES.get(name, name) for name in site.operand_names)
    # Direct evaluation sets the values into the parameter rows; a batch's
    # devices were set up from them already.
    call = _calls._parameter_residual_call(site.ids_kind, columns, ", ".join(param_names[c] for c in columns),
                                     names, site.ids_kind == "model")
    return Residual(*_restore(site.call(call, site.operands + (values,)), site.lead))


def _noise(site: _Site, frequencies):
    """The site's noise densities at checked ``frequencies``: ``(..., F, S)``."""
    call = _calls._noise_call(site.ids_kind, site.extents)
    (densities,) = site.call(call, site.operands, (frequencies,))
    return densities.reshape(site.lead + densities.shape[1:])

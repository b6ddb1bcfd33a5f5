"""The table of evaluation targets as the layer reads it: every custom-call
target by short name, the output sets by name, how each result is sized."""

from __future__ import annotations

from typing import NamedTuple

import numpy as np

import jax

import corvel as _core


class _Target(NamedTuple):
    """What the layer reads of one row of ``corvel.eval_targets()``."""

    name: str                    # the capsule function's name
    ids: str                     # the id kind: "model" or "handle"
    outputs: str                 # the output set: "dense", "residual", "noise", ...
    operands: tuple[str, ...]    # operand names, in order
    results: tuple[tuple[str, str, tuple[str, ...]], ...]  # (name, dtype, extents), in order
    # Per evaluation option (an attribute): the operands and results it appends.
    options: dict = {}



# The output sets by name, from the core's one list (corvel.output_sets()):
# the layer names the sets it calls through these, so a set renamed there
# fails here at import rather than as a missing target later.
_SET_NAMES = {number: name for name, number in _core.output_sets().items()}
DENSE = _SET_NAMES[_core.OUTPUTS_DENSE]
RESIDUAL = _SET_NAMES[_core.OUTPUTS_RESIDUAL]
COMPACT = _SET_NAMES[_core.OUTPUTS_COMPACT]
OPVAR = _SET_NAMES[_core.OUTPUTS_OPVAR]
SENS = _SET_NAMES[_core.OUTPUTS_SENS]
RESIDUAL_SENS = _SET_NAMES[_core.OUTPUTS_RESIDUAL_SENS]
NOISE = _SET_NAMES[_core.OUTPUTS_NOISE]

# The extension's XLA handlers by short name, the capsule function's name
# without "batched_osdi_": "eval", "residual_eval_handle", "opvar_eval", ...
# Copied into Python values: the extension's own objects are not kept alive
# past its teardown at exit.
_TABLE = {target.name.removeprefix("batched_osdi_"):
          _Target(str(target.name), str(target.ids), str(target.outputs), tuple(target.operands),
                  tuple(target.results),
                  {str(name): (tuple(operands), tuple(results))
                   for name, operands, results in target.options})
          for target in _core.eval_targets()}

# XLA custom-call target names by short name, registered for the CPU platform.
TARGETS = {short: "corvel_" + short for short in _TABLE}

# The short name of the target for an id kind and an output set.
_BY_KIND = {(target.ids, target.outputs): short for short, target in _TABLE.items()}


def _target_of(ids: str, outputs: str) -> str:
    """The short name of the table's target taking ``ids`` ("model" or
    "handle") and computing output set ``outputs``."""
    return _BY_KIND[ids, outputs]


# How each extent is sized: (extent, operand, axis) for an axis of an
# operand, (extent, None, None) for a count of the model.
_SIZING = tuple((str(extent), None if operand is None else str(operand), axis)
                for extent, operand, axis in _core.extent_sizing())
_MODEL_EXTENTS = tuple(extent for extent, operand, _ in _SIZING if operand is None)


def _model_extents(model_id: int) -> tuple[tuple[str, int], ...]:
    """The extents a model sizes (its Jacobian pair counts, noise sources),
    as ``(extent, size)`` pairs."""
    return tuple((extent, int(_core.model_extent(model_id, extent))) for extent in _MODEL_EXTENTS)


def _results(short: str, attrs: tuple = ()) -> tuple:
    """Target ``short``'s results with options ``attrs``: its own, then the options'."""
    target = _TABLE[short]
    return target.results + tuple(r for name, value in attrs if value for r in target.options[name][1])


def _result_names(short: str, attrs: tuple = ()) -> tuple[str, ...]:
    """The names of target ``short``'s results with options ``attrs``, in order."""
    return tuple(name for name, _, _ in _results(short, attrs))


def _extents_for(short: str, extents: tuple, attrs: tuple = ()) -> tuple:
    """Those of the model's ``extents`` that target ``short``'s results
    (with options ``attrs``) use: calls that need none share their traces
    across models."""
    used = {extent for _, _, shape in _results(short, attrs) for extent in shape}
    return tuple((extent, size) for extent, size in extents if extent in used)

def _result_types(short: str, extents: tuple, operands, attrs: tuple = ()) -> tuple:
    """The results of target ``short`` called with these operands and
    attributes: one ShapeDtypeStruct per result of the table (and of the
    options set), its extents sized as the table's sizing says, from the
    operands and the model's ``extents``."""
    target = _TABLE[short]
    names, results = target.operands, target.results
    for name, value in attrs:
        if value:
            names, results = names + target.options[name][0], results + target.options[name][1]
    named = dict(zip(names, operands))
    sizes = dict(extents)
    for extent, operand, axis in _SIZING:
        if operand in named:
            sizes[extent] = named[operand].shape[axis]
    return tuple(jax.ShapeDtypeStruct(tuple(sizes[extent] for extent in shape), np.dtype(dtype))
                 for _, dtype, shape in results)


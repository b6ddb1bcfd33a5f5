"""The custom calls behind every evaluation: one call per evaluation, also
under vmap (the mapped axis becomes more device rows), with its derivative
rule, cached per id kind, output set, options and model extents."""

from __future__ import annotations

import functools

import numpy as np

import jax
import jax.numpy as jnp
from jax.custom_batching import custom_vmap
import jax.experimental

import corvel as _core

from ._derivatives import (_differentiable_residual, _not_differentiable,
                           _parameter_residual)
from ._errors import CorvelError
from ._rows import _refuse_frequencies
from ._sharding import _make_varying, _varying_axes
from ._targets import (DENSE, NOISE, OPVAR, RESIDUAL, RESIDUAL_SENS, SENS, TARGETS, _extents_for,
                       _result_types, _target_of)


def _ffi(short: str, extents: tuple, *operands, attrs: tuple = ()):
    """One custom call of target ``short`` for a model of these ``extents``:
    its results, as a tuple."""
    call = jax.ffi.ffi_call(TARGETS[short], _result_types(short, extents, operands, attrs))
    outputs = call(*operands, **{name: np.int64(value) for name, value in attrs})
    return _make_varying(tuple(outputs), _varying_axes(operands))


def _merge_batch_axis(function, axis_size, in_batched, *args):
    """The vmap rule of every call: the mapped axis becomes more device rows."""
    ids, rest = args[0], args[1:]
    if in_batched[0]:
        # Each mapped element names its own model or handle: one call each.
        outputs = jax.lax.map(lambda a: function(*a), tuple(
            a if b else jnp.broadcast_to(a, (axis_size,) + a.shape) for a, b in zip(args, in_batched)))
        return outputs, tuple(True for _ in outputs)
    merged = []
    for value, batched in zip(rest, in_batched[1:]):
        if not batched:
            value = jnp.broadcast_to(value, (axis_size,) + value.shape)
        merged.append(value.reshape((axis_size * value.shape[1],) + value.shape[2:]))
    outputs = function(ids, *merged)
    per_element = merged[0].shape[0] // axis_size
    outputs = tuple(out.reshape((axis_size, per_element) + out.shape[1:]) for out in outputs)
    return outputs, tuple(True for _ in outputs)


def _batched_call(short: str, extents: tuple = (), attrs: tuple = (), constants: tuple = ()):
    """Target ``short`` as a function of (ids, voltages, *per-row operands),
    one call also under vmap; ``attrs`` are its options' attributes and
    ``constants`` operands fixed for every call (a sensitivity call's
    parameter ids), which enter between the ids and the voltages."""
    @custom_vmap
    def call(ids, voltages, *operands):
        return _ffi(short, extents, ids, *constants, voltages, *operands, attrs=attrs)

    @call.def_vmap
    def rule(axis_size, in_batched, ids, *rest):
        return _merge_batch_axis(call, axis_size, in_batched, ids, *rest)

    return call


def _sens_call(short: str, columns: tuple[int, ...]):
    """Sensitivity target ``short`` with its parameter ids fixed to
    ``columns``. The ids enter the call as a constant operand: one short
    vector per call, free as a constant of the trace."""
    return _batched_call(short, constants=(np.asarray(columns, dtype=np.uint32),))


_NOT_EVALUATE = ("evaluate() is not differentiable (it already returns the Jacobians); "
                 "differentiate residual() instead")


@functools.lru_cache(maxsize=None)
def _evaluation(ids: str, outputs: str, extents: tuple = (), attrs: tuple = ()):
    """The evaluation of output set ``outputs`` ("dense" or "compact") for
    id kind ``ids``, options ``attrs`` and a model of these ``extents``:
    (ids, voltages, *per-row operands) -> the target's results, then the
    options' (the limit right-hand sides); refuses derivatives."""
    short = _target_of(ids, outputs)
    return _not_differentiable(_batched_call(short, _extents_for(short, extents, attrs), attrs),
                               _NOT_EVALUATE)


@functools.lru_cache(maxsize=None)
def _opvar_evaluation(ids: str, opvar_ids: tuple[int, ...], extents: tuple = (), attrs: tuple = ()):
    """The dense evaluation with operating-point variables ``opvar_ids``
    (indices into the model's variables) for id kind ``ids``: (ids, voltages,
    *per-row operands) -> the opvar target's results. The ids enter the call
    as a constant operand, as a sensitivity call's parameter ids do; refuses
    derivatives."""
    short = _target_of(ids, OPVAR)
    return _not_differentiable(
        _batched_call(short, _extents_for(short, extents, attrs), attrs,
                      constants=(np.asarray(opvar_ids, dtype=np.uint32),)),
        _NOT_EVALUATE)


@functools.lru_cache(maxsize=None)
def _residual_call(ids: str, attrs: tuple, extra_names: tuple):
    """(ids, voltages, *per-row operands) -> (currents, charges) for id kind
    ``ids`` with options ``attrs``, differentiable in voltages; a tangent of
    the operand named ``extra_names[k]`` raises."""
    return _differentiable_residual(_batched_call(_target_of(ids, RESIDUAL), (), attrs),
                                    _batched_call(_target_of(ids, DENSE), (), attrs), extra_names)


@functools.lru_cache(maxsize=None)
def _parameter_residual_call(ids: str, columns: tuple[int, ...], declared: str, extra_names: tuple,
                       set_columns: bool):
    """(ids, voltages, *per-row operands, values) -> (currents, charges),
    differentiable in voltages and in the values of parameters ``columns``
    (see :func:`_parameter_residual`)."""
    return _parameter_residual(_batched_call(_target_of(ids, RESIDUAL)),
                               _batched_call(_target_of(ids, DENSE)),
                               _sens_call(_target_of(ids, SENS), columns),
                               _sens_call(_target_of(ids, RESIDUAL_SENS), columns),
                               extra_names, columns, set_columns, declared)


_NOT_NOISE = ("corvel noise densities are not differentiable: models give no derivatives of "
              "their noise sources")


@functools.lru_cache(maxsize=None)
def _noise_call(ids: str, extents: tuple):
    """The noise target for id kind ``ids`` and a model of these ``extents``:
    (ids, voltages, *per-row operands, frequencies) -> (densities,), one call
    also under vmap, refusing derivatives. The frequencies are shared by every
    row (the dispatch hands them to each shard whole), so the vmap rule
    merges the mapped axis into the rows only when neither the ids nor the
    frequencies are mapped (else one call each)."""
    short = _target_of(ids, NOISE)
    extents = _extents_for(short, extents)
    sources, handles = dict(extents).get("noise_sources", 0), ids == "handle"

    @custom_vmap
    def call(ids, frequencies, voltages, *operands):
        if sources == 0 or voltages.shape[0] == 0 or frequencies.shape[0] == 0:
            _check_skipped_call(handles, ids, frequencies)
        return _ffi(short, extents, ids, frequencies, voltages, *operands)

    @call.def_vmap
    def rule(axis_size, in_batched, ids, frequencies, *rest):
        args = (ids, frequencies, *rest)
        if in_batched[0] or in_batched[1]:
            outputs = jax.lax.map(lambda a: call(*a), tuple(
                a if b else jnp.broadcast_to(a, (axis_size,) + a.shape) for a, b in zip(args, in_batched)))
            return outputs, (True,)
        merged = [value.reshape((axis_size * value.shape[1],) + value.shape[2:]) if batched
                  else jnp.broadcast_to(value, (axis_size,) + value.shape).reshape(
                      (axis_size * value.shape[0],) + value.shape[1:])
                  for value, batched in zip(rest, in_batched[2:])]
        (densities,) = call(ids, frequencies, *merged)
        per_element = merged[0].shape[0] // axis_size
        return (densities.reshape((axis_size, per_element) + densities.shape[1:]),), (True,)

    guarded = _not_differentiable(call, _NOT_NOISE)

    def rows_first(ids, voltages, *operands_and_frequencies):
        *operands, frequencies = operands_and_frequencies
        return guarded(ids, frequencies, voltages, *operands)

    return rows_first


def _check_skipped_call(handles: bool, ids, frequencies) -> None:
    """XLA runs no custom call whose results are all empty, so its handler
    cannot refuse the call: a callback checks what it would have (the
    frequencies, and that every handle is alive) when the call runs."""

    def check(ids, frequencies):
        _refuse_frequencies(np.asarray(frequencies))
        for handle in np.asarray(ids).ravel().tolist() if handles else ():
            if _core.osdi_handle_model_id(handle) == 0:  # model ids start at 1
                raise CorvelError(f"OSDI handle id {handle} is unknown or freed")
        return np.zeros((), np.bool_)

    jax.experimental.io_callback(check, jax.ShapeDtypeStruct((), np.bool_), ids, frequencies,
                                 ordered=False)

"""The custom calls behind every evaluation: target registration, the
operands' row layout, the vmap rule that merges mapped axes into device rows,
the derivative rules and the per-shard calls for sharded inputs."""

from __future__ import annotations

import functools
import math
import threading
from typing import NamedTuple, Sequence

import numpy as np

import jax
import jax.numpy as jnp
from jax.custom_batching import custom_vmap
from jax.custom_derivatives import SymbolicZero
import jax.experimental

import corvel as _core

from ._errors import CorvelError

# ---------------------------------------------------------------------------
# The targets, their registration and the mode check


class _Target(NamedTuple):
    """What the layer reads of one row of ``corvel.eval_targets()``."""

    name: str                    # the capsule function's name
    ids: str                     # the id kind: "model" or "handle"
    outputs: str                 # the output set: "dense", "residual", "noise", ...
    operands: tuple[str, ...]    # operand names, in order
    results: tuple[tuple[str, str, tuple[str, ...]], ...]  # (name, dtype, extents), in order
    # Per evaluation option (an attribute): the operands and results it appends.
    options: dict = {}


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


_registration_lock = threading.Lock()
_registered = False


def register_targets() -> None:
    """Registers every custom-call target of ``TARGETS`` with JAX, once per process.

    Safe from any thread; starts no JAX backend. ``load`` calls it.
    """
    global _registered
    with _registration_lock:
        if _registered:
            return
        capsules = _core.registrations()
        for short, name in TARGETS.items():
            jax.ffi.register_ffi_target(name, capsules[_TABLE[short].name], platform="cpu")
        _registered = True


def _require_x64() -> None:
    # canonicalize_dtype follows jax.config and the enable_x64 context alike.
    if jax.dtypes.canonicalize_dtype(np.float64) != np.float64:
        raise CorvelError(
            "corvel needs JAX's 64-bit mode (float64 arrays, 64-bit ids): call "
            'jax.config.update("jax_enable_x64", True) at start-up, or set JAX_ENABLE_X64=1')


# ---------------------------------------------------------------------------
# Operands as rows


def _real(value, name: str):
    """``value``, refusing complex values: a cast to float64 would drop their
    imaginary parts with no more than NumPy's warning."""
    if np.iscomplexobj(value):
        raise CorvelError(f"{name} must be real, got complex values")
    return value


def _voltage_rows(voltages, num_nodes: int):
    """What every evaluation begins with: the mode check, the registered
    targets, and the voltages as rows ``(devices, num_nodes)`` together with
    the device axes ``lead`` they were flattened from."""
    _require_x64()
    register_targets()
    voltages = jnp.asarray(_real(voltages, "voltages"), dtype=jnp.float64)
    if voltages.ndim < 1 or voltages.shape[-1] != num_nodes:
        raise CorvelError(f"voltages must have shape (..., devices, {num_nodes}) (one column per node), "
                          f"got {voltages.shape}")
    # A single row (num_nodes,) is one device with no device axis: lead is ().
    return voltages.reshape((-1, num_nodes)), voltages.shape[:-1]


def _operand_rows(value, lead: tuple, width: int, name: str):
    """``value`` (``(..., width)``, broadcast against the device axes ``lead``)
    as rows ``(devices, width)``."""
    # Host data stays NumPy: it enters a trace as a constant, never as a value
    # that transformations (closure conversion in lax.custom_root, for one)
    # could hand a tangent to.
    xp = jnp if isinstance(value, jax.Array) else np
    value = xp.asarray(_real(value, name), dtype=np.float64)
    if value.ndim < 1 or value.shape[-1] != width:
        raise CorvelError(f"{name} must have {width} columns, got shape {value.shape}")
    if not lead and value.shape == (1, width):
        value = value[0]  # one device given one row, as params(1, ...) makes it
    try:
        value = xp.broadcast_to(value, lead + (width,))
    except ValueError:
        raise CorvelError(f"{name} of shape {value.shape} does not match the voltages' device "
                          f"axes {lead}") from None
    return value.reshape((math.prod(lead), width))


def _state_rows(state, lead: tuple, num_states: int):
    """The old state as rows; zeros when not given."""
    if state is None:
        return np.zeros((math.prod(lead), num_states))
    return _operand_rows(state, lead, num_states, "state")


# The limiting modes by name, as the handlers' "limiting" attribute takes them.
LIMITING = {"off": _core.LIMIT_OFF, "on": _core.LIMIT_ON, "first": _core.LIMIT_FIRST}


def _per_row(value, lead: tuple, name: str):
    """A scalar or per-device ``value`` (broadcast against the device axes
    ``lead``) as one float64 per row."""
    xp = jnp if isinstance(value, jax.Array) else np
    value = xp.asarray(_real(value, name), dtype=np.float64)
    try:
        value = xp.broadcast_to(value, lead)
    except ValueError:
        raise CorvelError(f"{name} of shape {value.shape} does not match the voltages' device "
                          f"axes {lead}: give a scalar or one value per device") from None
    return value.reshape((math.prod(lead),))


def _options(lead: tuple, limiting: str = "off", time=None, temperature=None):
    """A call's options: its attributes (static, a tuple of (name, value))
    and the per-row operands they declare (time, temperature), in the order
    the handlers take them. No options: ``((), ())``, the call as before."""
    if not isinstance(limiting, str) or limiting not in LIMITING:
        raise CorvelError(f"limiting must be one of {list(LIMITING)}, got {limiting!r}")
    attrs, operands = [], []
    if LIMITING[limiting] != _core.LIMIT_OFF:
        attrs.append(("limiting", LIMITING[limiting]))
    if time is not None:
        attrs.append(("time", 1))
        operands.append(_per_row(time, lead, "time"))
    if temperature is not None:
        # Known values are refused here, all alike; traced ones by the handler.
        if not isinstance(temperature, jax.Array):
            kelvin = np.asarray(_real(temperature, "temperature"), dtype=np.float64)
            if not np.all(np.isfinite(kelvin) & (kelvin > 0)):
                raise CorvelError(f"temperatures must be finite and positive (kelvin), got {temperature!r}")
        attrs.append(("temperature", 1))
        operands.append(_per_row(temperature, lead, "temperature"))
    return tuple(attrs), tuple(operands)


def _restore(outputs, lead: tuple):
    """The outputs with their row axis split back into the device axes ``lead``."""
    return tuple(out.reshape(lead + out.shape[1:]) for out in outputs)


# ---------------------------------------------------------------------------
# The custom calls: one per evaluation, also under vmap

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


def _varying_axes(values) -> tuple:
    axes = set()
    for value in values:
        aval = jax.typeof(value)
        manual = getattr(aval, "manual_axis_type", None)
        axes |= set(manual.varying if manual is not None else getattr(aval, "vma", ()))
    return tuple(sorted(axes))


def _make_varying(outputs, axes: tuple):
    # Inside shard_map a custom call's results are typed as equal on every
    # shard; they vary exactly as the operands do.
    if not axes:
        return outputs
    if hasattr(jax.lax, "pcast"):
        return tuple(jax.lax.pcast(out, axes, to="varying") for out in outputs)
    return tuple(jax.lax.pvary(out, axes) for out in outputs)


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


# ---------------------------------------------------------------------------
# Derivatives

_SECOND_DERIVATIVE = ("corvel models give first derivatives only: a second derivative "
                      "(differentiating conductances or capacitances) is not available")
_NOT_VOLTAGES = ("corvel residuals are differentiable with respect to voltages only, "
                 "not with respect to {what} (note: lax.custom_root differentiates every array "
                 "its function uses; solve under stop_gradient and take one differentiable "
                 "Newton step instead)")


def _asked(tangent) -> bool:
    return not isinstance(tangent, SymbolicZero)


def _not_differentiable(function, message: str):
    """Wraps a call that has no derivatives so that differentiating it raises ``message``."""
    guarded = jax.custom_jvp(function)

    def refuse(primals, tangents):
        if any(_asked(t) for t in tangents):
            raise CorvelError(message)
        outputs = guarded(*primals)
        return outputs, tuple(jnp.zeros_like(x) for x in outputs)

    guarded.defjvp(refuse, symbolic_zeros=True)
    return guarded


def _first_order_only(function):
    """Wraps a full evaluation so that differentiating it raises the layer's error."""
    return _not_differentiable(function, _SECOND_DERIVATIVE)


def _apply(matrices, tangent):
    return jnp.einsum("rij,rj->ri", matrices, tangent)


def _differentiable_residual(residual_call, full_call, extra_names: Sequence[str]):
    """(ids, voltages, *extra) -> (currents, charges), differentiable in voltages.

    Without differentiation the residual-only call runs. A JVP makes one full
    call and uses its conductances and capacitances as the tangent maps.
    """
    full = _first_order_only(full_call)

    @jax.custom_jvp
    def residual(ids, voltages, *extra):
        currents, charges, _ = residual_call(ids, voltages, *extra)
        return currents, charges

    def jvp(primals, tangents):
        _, voltages, *extra = primals
        _, dv, *dextra = tangents
        # An explicit zero tangent counts as a request: JAX passes symbolic
        # zeros for everything not differentiated, and a value-based check
        # could not run under reverse mode.
        for name, tangent in zip(extra_names, dextra):
            if _asked(tangent):
                raise CorvelError(_NOT_VOLTAGES.format(what=name))
        currents, conductances, charges, capacitances, _ = full(primals[0], voltages, *extra)
        if not _asked(dv):
            return (currents, charges), (jnp.zeros_like(currents), jnp.zeros_like(charges))
        return (currents, charges), (_apply(conductances, dv), _apply(capacitances, dv))

    residual.defjvp(jvp, symbolic_zeros=True)
    return residual


_UNDECLARED = ("corvel residuals are differentiable with respect to voltages and to the parameters "
               "declared differentiable ({declared}), not with respect to {what}: give each parameter "
               "to differentiate in differentiable={{name: values}}")


def _parameter_residual(residual_call, full_call, sens_call, residual_sens_call,
                        extra_names: Sequence[str], columns: tuple[int, ...], set_columns: bool,
                        declared: str):
    """(ids, voltages, *extra, values) -> (currents, charges), differentiable
    in voltages and in ``values``: rows ``(rows, len(columns))`` of the
    parameters ``columns``.

    With ``set_columns`` (direct evaluation) the values go into those
    columns of the parameter rows (the first of ``extra``); a batch's devices
    were set up from them already, and they only carry tangents. Without a
    tangent the residual-only call runs; a tangent in ``values`` makes one
    sensitivity call (the dense one when voltages have a tangent too), whose
    derivatives in the parameters are applied to it. Tangents of ``extra``
    raise, as do second derivatives.
    """
    full = _first_order_only(full_call)
    with_sens = _first_order_only(sens_call)
    residual_with_sens = _first_order_only(residual_sens_call)
    columns_index = np.asarray(columns)

    def operands(extra, values):
        if not set_columns:
            return tuple(extra)
        return (jnp.asarray(extra[0]).at[:, columns_index].set(values),) + tuple(extra[1:])

    @jax.custom_jvp
    def residual(ids, voltages, *extra_and_values):
        *extra, values = extra_and_values
        currents, charges, _ = residual_call(ids, voltages, *operands(extra, values))
        return currents, charges

    def jvp(primals, tangents):
        ids, voltages, *extra, values = primals
        _, dv, *dextra, dvalues = tangents
        for name, tangent in zip(extra_names, dextra):
            if _asked(tangent):
                raise CorvelError(_UNDECLARED.format(declared=declared, what=name))
        rows = operands(extra, values)
        if not _asked(dvalues):
            currents, conductances, charges, capacitances, _ = full(ids, voltages, *rows)
            if not _asked(dv):
                return (currents, charges), (jnp.zeros_like(currents), jnp.zeros_like(charges))
            return (currents, charges), (_apply(conductances, dv), _apply(capacitances, dv))
        if _asked(dv):
            currents, conductances, charges, capacitances, _, d_currents, d_charges = with_sens(
                ids, voltages, *rows)
            t_currents, t_charges = _apply(conductances, dv), _apply(capacitances, dv)
        else:
            currents, charges, _, d_currents, d_charges = residual_with_sens(ids, voltages, *rows)
            t_currents, t_charges = jnp.zeros_like(currents), jnp.zeros_like(charges)
        t_currents = t_currents + jnp.einsum("rkn,rk->rn", d_currents, dvalues)
        t_charges = t_charges + jnp.einsum("rkn,rk->rn", d_charges, dvalues)
        return (currents, charges), (t_currents, t_charges)

    residual.defjvp(jvp, symbolic_zeros=True)
    return residual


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
def _residual_call(ids: str, attrs: tuple, extra_names: tuple):
    """(ids, voltages, *per-row operands) -> (currents, charges) for id kind
    ``ids`` with options ``attrs``, differentiable in voltages; a tangent of
    the operand named ``extra_names[k]`` raises."""
    return _differentiable_residual(_batched_call(_target_of(ids, "residual"), (), attrs),
                                    _batched_call(_target_of(ids, "dense"), (), attrs), extra_names)


@functools.lru_cache(maxsize=None)
def _parameter_residual_call(ids: str, columns: tuple[int, ...], declared: str, extra_names: tuple,
                       set_columns: bool):
    """(ids, voltages, *per-row operands, values) -> (currents, charges),
    differentiable in voltages and in the values of parameters ``columns``
    (see :func:`_parameter_residual`)."""
    return _parameter_residual(_batched_call(_target_of(ids, "residual")),
                               _batched_call(_target_of(ids, "dense")),
                               _sens_call(_target_of(ids, "sens"), columns),
                               _sens_call(_target_of(ids, "residual_sens"), columns),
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
    short = _target_of(ids, "noise")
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


def _refuse_frequencies(values: np.ndarray) -> None:
    """Raises CorvelError for the first frequency that is not finite and not negative."""
    bad = np.flatnonzero(~(np.isfinite(values) & (values >= 0)))
    if bad.size:
        raise CorvelError(f"frequency {bad[0]} is {float(values[bad[0]])}: frequencies must be "
                          "finite and not negative (hertz)")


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


def _frequencies(frequencies):
    """The frequencies operand: a vector of float64 hertz values."""
    xp = jnp if isinstance(frequencies, jax.Array) else np
    frequencies = xp.asarray(_real(frequencies, "frequencies"), dtype=np.float64)
    if frequencies.ndim != 1:
        raise CorvelError(f"frequencies must be a vector (hertz), got shape {frequencies.shape}")
    # Known values are checked here; traced ones by the handler, which
    # refuses the call with the same rule.
    if not isinstance(frequencies, jax.core.Tracer):
        _refuse_frequencies(np.asarray(frequencies))
    return frequencies


# ---------------------------------------------------------------------------
# Sharded inputs


def _row_sharding(rows):
    """``(mesh, axis)`` when the row axis of ``rows`` is split over the devices
    of an explicitly sharded mesh (as under ``jax.jit`` with sharded inputs),
    else None."""
    sharding = getattr(jax.typeof(rows), "sharding", None)
    spec = getattr(sharding, "spec", None)
    if not spec or spec[0] is None:
        return None
    return sharding.mesh, spec[0]


def _per_shard(function, ids, rows, operands: tuple, shared: tuple = (), ids_sharded: bool = False):
    """Calls ``function(ids, rows, *operands, *shared)``, once per shard when
    ``rows`` is split over devices (see :func:`_row_sharding`): a custom call
    would otherwise gather every operand and run whole on each device. Each
    of ``operands`` has a row per voltage row; ``shared`` go to every shard
    whole."""
    split_rows = _row_sharding(rows)
    if split_rows is None:
        return function(ids, rows, *operands, *shared)
    mesh, axis = split_rows
    split = jax.sharding.PartitionSpec(axis)
    whole = jax.sharding.PartitionSpec()
    on_rows = jax.sharding.NamedSharding(mesh, split)
    operands = tuple(jax.sharding.reshard(x, on_rows) for x in operands)
    ids_spec = split if ids_sharded else whole
    run = jax.shard_map(function, mesh=mesh,
                        in_specs=(ids_spec, split) + (split,) * len(operands) + (whole,) * len(shared),
                        out_specs=split)
    return run(ids, rows, *operands, *shared)


def _per_handle(function, ids, rows, operands: tuple, shared: tuple = (), sets: int = 1):
    """:func:`_per_shard` for handle ids: ``sets`` sets of voltages for the
    same devices, one after the other in ``rows``."""
    # A batch of one handle evaluates its rows whole: row r is device r mod
    # its device count, so its rows cannot be split between devices.
    if ids.shape[0] == 1:
        return function(ids, rows, *operands, *shared)
    if _varying_axes([ids]):
        # Inside jax.shard_map with the handles split: this shard's handles
        # each evaluate their own block of rows, in one call. The handler
        # takes exactly one row per device then; several sets of voltages
        # make one call per handle, on the rows of its devices in every set.
        if sets == 1:
            return function(ids, rows, *operands, *shared)
        k = ids.shape[0]
        per = rows.shape[0] // (sets * k)  # devices per handle

        def of_handle(x, j):
            return x.reshape((sets, k, per) + x.shape[1:])[:, j].reshape((sets * per,) + x.shape[1:])

        outputs = [function(ids[j:j + 1], of_handle(rows, j), *(of_handle(x, j) for x in operands), *shared)
                   for j in range(k)]
        return tuple(jnp.stack([out.reshape((sets, per) + out.shape[1:]) for out in parts], axis=1)
                     .reshape((sets * k * per,) + parts[0].shape[1:]) for parts in zip(*outputs))
    return _per_shard(function, ids, rows, operands, shared, ids_sharded=True)

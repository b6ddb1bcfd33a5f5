"""corvel.jax: compiled device models as differentiable JAX functions.

``load`` opens a model library and returns a :class:`Model`. A model evaluates
any number of devices in one XLA custom call, under ``jax.jit``, ``jax.vmap``
(nested too) and ``jax.shard_map``; :meth:`Model.residual` is differentiable
with respect to the voltages. :meth:`Model.prepare` sets devices up once and
returns a :class:`Batch` that evaluates them repeatedly.

Arrays follow the core's row layout. A voltage array has the model's nodes
(``Model.nodes``: terminals first, then internal nodes) on its last axis; every
axis before it is a device axis, and all of them are flattened into one row
axis for the call and restored afterwards. A parameter array has
``Model.param_names`` on its last axis (NaN: the model's default) and
broadcasts against the voltages' device axes.

JAX's 64-bit mode must be on (``jax.config.update("jax_enable_x64", True)``).
Importing this module touches no JAX device, so the number of CPU devices can
still be chosen afterwards.
"""

from __future__ import annotations

import difflib
import functools
import math
import threading
import weakref
from collections.abc import Mapping
from typing import Any, NamedTuple, Sequence

import numpy as np

import jax
import jax.numpy as jnp
from jax.custom_batching import custom_vmap
from jax.custom_derivatives import SymbolicZero

import corvel as _core

__all__ = [
    "CorvelError", "LoadError", "ParameterError", "SetupError", "Model", "Batch", "Evaluation", "CompactEvaluation", "Residual", "load",
    "library_path",
    "register_targets", "TARGETS",
]

ArrayLike = Any

ANALYSES = {"dc": 0, "ac": 1, "tran": 2}

# XLA custom-call target names, registered for the CPU platform.
TARGETS = {
    "eval": "corvel_eval",
    "residual": "corvel_residual_eval",
    "eval_handle": "corvel_eval_handle",
    "residual_handle": "corvel_residual_eval_handle",
    "eval_compact": "corvel_eval_compact",
    "eval_handle_compact": "corvel_eval_handle_compact",
}
_CAPSULES = {
    "eval": _core.batched_osdi_eval,
    "residual": _core.batched_osdi_residual_eval,
    "eval_handle": _core.batched_osdi_eval_handle,
    "residual_handle": _core.batched_osdi_residual_eval_handle,
    "eval_compact": _core.batched_osdi_eval_compact,
    "eval_handle_compact": _core.batched_osdi_eval_handle_compact,
}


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
            "allow_setup_errors=True to prepare() to accept them (then see Batch.setup_errors)")


def library_path() -> str:
    """The shared object that carries the core's C functions (``core/corvel.h``).

    It is the ``corvel`` extension module itself: ``dlopen`` it (or
    ``ctypes.CDLL`` it) and look any of them up, sharing the models and batch
    handles of this process's Python side.
    """
    return _core.__file__


# ---------------------------------------------------------------------------
# Registration and mode checks

_registration_lock = threading.Lock()
_registered = False


def register_targets() -> None:
    """Registers the four custom-call targets with JAX, once per process.

    Safe from any thread; starts no JAX backend. ``load`` calls it.
    """
    global _registered
    with _registration_lock:
        if _registered:
            return
        for key, name in TARGETS.items():
            jax.ffi.register_ffi_target(name, _CAPSULES[key](), platform="cpu")
        _registered = True


def _require_x64() -> None:
    # canonicalize_dtype follows jax.config and the enable_x64 context alike.
    if jax.dtypes.canonicalize_dtype(np.float64) != np.float64:
        raise CorvelError(
            "corvel needs JAX's 64-bit mode (float64 arrays, 64-bit ids): call "
            'jax.config.update("jax_enable_x64", True) at start-up, or set JAX_ENABLE_X64=1')


# ---------------------------------------------------------------------------
# Results


class Evaluation(NamedTuple):
    """Everything one evaluation gives, per device (leading axes as the voltages').

    ``conductances[..., r, c]`` is the derivative of ``currents[..., r]`` with
    respect to the voltage of node c; ``capacitances`` likewise for ``charges``.
    """

    currents: jax.Array
    conductances: jax.Array
    charges: jax.Array
    capacitances: jax.Array
    new_state: jax.Array


class CompactEvaluation(NamedTuple):
    """What the model itself computes, without dense node-by-node rows.

    ``currents`` and ``charges`` hold what the model loaded into each node's
    equation (a node merged into another keeps 0); ``resist_jacobian`` and
    ``react_jacobian`` are the model's Jacobian values in the order of
    ``Model.resist_pairs`` / ``Model.react_pairs``, not yet placed through
    the node mapping; ``node_mapping`` is each node's representative
    (``num_nodes`` for ground); ``status`` the flags the model's eval
    returned (LIM 0x1, FATAL 0x2, FINISH 0x4, STOP 0x8). A batch's mapping is
    fixed at setup: its results carry ``node_mapping=None``, read it once
    from :attr:`Batch.node_mapping`.
    """

    currents: jax.Array
    resist_jacobian: jax.Array
    charges: jax.Array
    react_jacobian: jax.Array
    new_state: jax.Array
    node_mapping: jax.Array | None
    status: jax.Array


def dense_from_compact(model: "Model", result: CompactEvaluation, voltages: ArrayLike,
                       node_mapping: ArrayLike | None = None) -> Evaluation:
    """The dense rows of a compact result, bit for bit as the dense path gives them.

    Each Jacobian value goes to (mapping[a], mapping[b]) of its pair (a, b),
    entries meeting on one cell are summed in entry order, and entries on
    ground are dropped; a merged node i gets the row "V(i) - V(mapping[i]) = 0"
    (``V(i) = 0`` for ground) with unit coefficients and no charge.
    ``node_mapping`` defaults to ``result.node_mapping`` (pass
    :attr:`Batch.node_mapping` for a batch's results); it broadcasts against
    the leading axes of ``voltages``.
    """
    n = model.num_nodes
    voltages = jnp.asarray(voltages, dtype=jnp.float64)
    lead = voltages.shape[:-1]
    mapping = result.node_mapping if node_mapping is None else node_mapping
    mapping = jnp.broadcast_to(jnp.asarray(mapping, dtype=jnp.int32), lead + (n,))

    def place(values, pairs):
        matrix = jnp.zeros(lead + (n * n + 1,), dtype=jnp.float64)
        if len(pairs) == 0:
            return matrix[..., :-1].reshape(lead + (n, n))
        pairs = np.asarray(pairs, dtype=np.int64).reshape(-1, 2)
        inside = (pairs[:, 0] < n) & (pairs[:, 1] < n)
        a, b = np.where(inside, pairs[:, 0], 0), np.where(inside, pairs[:, 1], 0)
        rows, cols = mapping[..., a], mapping[..., b]
        cell = jnp.where(inside & (rows < n) & (cols < n), rows * n + cols, n * n)
        flat_values = values.reshape((-1, values.shape[-1]))
        flat_cells = cell.reshape((-1, cell.shape[-1]))
        flat = matrix.reshape((-1, n * n + 1))
        flat = jax.vmap(lambda m, c, v: m.at[c].add(v))(flat, flat_cells, flat_values)
        return flat[:, :-1].reshape(lead + (n, n))

    conductances = place(result.resist_jacobian, model.resist_pairs)
    capacitances = place(result.react_jacobian, model.react_pairs)
    nodes = jnp.arange(n, dtype=jnp.int32)
    merged = mapping != nodes
    padded = jnp.concatenate([voltages, jnp.zeros(lead + (1,))], axis=-1)
    representative = jnp.take_along_axis(padded, mapping, axis=-1)
    currents = jnp.where(merged, voltages - representative, result.currents)
    charges = jnp.where(merged, 0.0, result.charges)
    unit = jax.nn.one_hot(nodes, n, dtype=jnp.float64) - jax.nn.one_hot(mapping, n, dtype=jnp.float64)
    conductances = jnp.where(merged[..., None], unit, conductances)
    return Evaluation(currents, conductances, charges, capacitances, result.new_state)


class SystemContribution(NamedTuple):
    """A batch's entries summed into a caller's global system."""

    currents: jax.Array         # (num_equations,)
    charges: jax.Array          # (num_equations,)
    conductances: jax.Array     # (num_resist_slots,) values of the global resistive matrix
    capacitances: jax.Array     # (num_react_slots,) values of the global reactive matrix


def add_to_system(result: CompactEvaluation, equation_index: ArrayLike, resist_index: ArrayLike,
                  react_index: ArrayLike, num_equations: int, num_resist_slots: int,
                  num_react_slots: int) -> SystemContribution:
    """Sums a compact result into a global residual vector and Jacobian value arrays.

    ``equation_index[..., k]`` is the global equation of device node k's row
    (per device, leading axes as the result's); ``resist_index[..., e]`` and
    ``react_index[..., e]`` the global nonzero slot of Jacobian entry e, e.g.
    the position of its (row, column) in a BCOO matrix's index list. An index
    outside the range (-1 for ground or a merged node's row) is dropped. The
    caller decides these indices from the node mapping; the merged nodes'
    equations "V(i) = V(representative)" are its own to stamp.
    """

    def summed(values, index, size):
        values = jnp.asarray(values, dtype=jnp.float64)
        index = jnp.broadcast_to(jnp.asarray(index, dtype=jnp.int32), values.shape).reshape(-1)
        index = jnp.where(index < 0, size, index)
        return jax.ops.segment_sum(values.reshape(-1), index, num_segments=size)

    return SystemContribution(summed(result.currents, equation_index, num_equations),
                              summed(result.charges, equation_index, num_equations),
                              summed(result.resist_jacobian, resist_index, num_resist_slots),
                              summed(result.react_jacobian, react_index, num_react_slots))


class Residual(NamedTuple):
    """The resistive and reactive residuals of the devices."""

    currents: jax.Array
    charges: jax.Array


# ---------------------------------------------------------------------------
# The custom calls: one per evaluation, also under vmap

def _result_types(key: str, rows: int, nodes: int, states: int, pairs: tuple[int, int]):
    f64 = jnp.float64
    row = jax.ShapeDtypeStruct((rows, nodes), f64)
    state = jax.ShapeDtypeStruct((rows, states), f64)
    if key.endswith("compact"):
        resist, react = (jax.ShapeDtypeStruct((rows, count), f64) for count in pairs)
        status = jax.ShapeDtypeStruct((rows,), jnp.uint32)
        if "handle" in key:
            return (row, resist, row, react, state, status)
        return (row, resist, row, react, state, jax.ShapeDtypeStruct((rows, nodes), jnp.int32), status)
    if key.startswith("residual"):
        return (row, row, state)
    jac = jax.ShapeDtypeStruct((rows, nodes, nodes), f64)
    return (row, jac, row, jac, state)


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


def _ffi(key: str, pairs: tuple[int, int], ids, voltages, *operands):
    rows, nodes = voltages.shape
    states = operands[-1].shape[1]
    call = jax.ffi.ffi_call(TARGETS[key], _result_types(key, rows, nodes, states, pairs))
    outputs = call(ids, voltages, *operands)
    return _make_varying(tuple(outputs), _varying_axes((ids, voltages, *operands)))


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


def _batched_call(key: str, pairs: tuple[int, int] = (0, 0)):
    @custom_vmap
    def call(ids, voltages, *operands):
        return _ffi(key, pairs, ids, voltages, *operands)

    @call.def_vmap
    def rule(axis_size, in_batched, ids, *rest):
        return _merge_batch_axis(call, axis_size, in_batched, ids, *rest)

    return call


_direct_full = _batched_call("eval")
_direct_residual = _batched_call("residual")
_handle_full = _batched_call("eval_handle")
_handle_residual = _batched_call("residual_handle")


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


_NOT_EVALUATE = ("evaluate() is not differentiable (it already returns the Jacobians); "
                 "differentiate residual() instead")

_direct_evaluate = _not_differentiable(_direct_full, _NOT_EVALUATE)
_handle_evaluate = _not_differentiable(_handle_full, _NOT_EVALUATE)
_direct_residual_d = _differentiable_residual(_direct_residual, _direct_full, ("parameters", "state"))
_handle_residual_d = _differentiable_residual(_handle_residual, _handle_full, ("state",))


@functools.lru_cache(maxsize=None)
def _compact_calls(pairs: tuple[int, int]):
    """The direct and handle compact calls for models with these pair counts."""
    return tuple(_not_differentiable(_batched_call(key, pairs), _NOT_EVALUATE)
                 for key in ("eval_compact", "eval_handle_compact"))


# ---------------------------------------------------------------------------
# Sharded inputs


def _per_shard(function, ids, rows, *operands, ids_sharded: bool = False):
    """Calls ``function(ids, rows, *operands)``, once per shard when ``rows``
    is split over devices of an explicitly sharded mesh (as under ``jax.jit``
    with sharded inputs): a custom call would otherwise gather every operand
    and run whole on each device."""
    sharding = getattr(jax.typeof(rows), "sharding", None)
    spec = getattr(sharding, "spec", None)
    if not spec or spec[0] is None:
        return function(ids, rows, *operands)
    mesh, axis = sharding.mesh, spec[0]
    split = jax.sharding.PartitionSpec(axis)
    on_rows = jax.sharding.NamedSharding(mesh, split)
    operands = tuple(jax.sharding.reshard(x, on_rows) for x in operands)
    ids_spec = split if ids_sharded else jax.sharding.PartitionSpec()
    run = jax.shard_map(function, mesh=mesh, in_specs=(ids_spec, split) + (split,) * len(operands),
                        out_specs=split)
    return run(ids, rows, *operands)


def _handle_call(function, ids, rows, state):
    # A batch of one handle evaluates its rows whole: row r is device r mod
    # its device count, so its rows cannot be split between devices.
    if ids.shape[0] == 1:
        return function(ids, rows, state)
    return _per_shard(function, ids, rows, state, ids_sharded=True)


# ---------------------------------------------------------------------------
# Shapes


def _rows(voltages, nodes: int, what: str = "voltages"):
    voltages = jnp.asarray(voltages, dtype=jnp.float64)
    if voltages.ndim < 2 or voltages.shape[-1] != nodes:
        raise CorvelError(f"{what} must have shape (..., devices, {nodes}) (one column per node), "
                          f"got {voltages.shape}")
    return voltages, voltages.shape[:-1]


def _flat(value, lead: tuple, width: int, name: str):
    # Host data stays NumPy: it enters a trace as a constant, never as a value
    # that transformations (closure conversion in lax.custom_root, for one)
    # could hand a tangent to.
    xp = jnp if isinstance(value, jax.Array) else np
    value = xp.asarray(value, dtype=np.float64)
    if value.ndim < 1 or value.shape[-1] != width:
        raise CorvelError(f"{name} must have {width} columns, got shape {value.shape}")
    try:
        value = xp.broadcast_to(value, lead + (width,))
    except ValueError:
        raise CorvelError(f"{name} of shape {value.shape} does not match the voltages' device "
                          f"axes {lead}") from None
    return value.reshape((math.prod(lead), width))


def _restore(outputs, lead: tuple):
    return tuple(out.reshape(lead + out.shape[1:]) for out in outputs)


# ---------------------------------------------------------------------------
# Models


class Model:
    """A loaded device model. Read-only; build it with :func:`load`.

    Attributes: ``path``, ``name`` (the model's own name), ``model_id``,
    ``nodes`` (node names, terminals first), ``terminals``, ``param_names``
    (column k of a parameter row is parameter id k), ``param_flags``,
    ``resist_pairs`` and ``react_pairs`` (the (row, column) node pairs of the
    model's Jacobian entries, the order of compact results),
    ``num_nodes``, ``num_terminals``, ``num_params``, ``num_states``,
    ``temperature`` (kelvin) and ``analysis`` ("dc", "ac" or "tran").
    """

    __slots__ = ("path", "name", "model_id", "nodes", "terminals", "param_names", "param_flags",
                 "resist_pairs", "react_pairs", "num_nodes", "num_terminals", "num_params",
                 "num_states", "temperature", "analysis", "__weakref__")

    path: str
    name: str
    model_id: int
    nodes: tuple[str, ...]
    terminals: tuple[str, ...]
    param_names: tuple[str, ...]
    param_flags: tuple[int, ...]
    resist_pairs: tuple[tuple[int, int], ...]
    react_pairs: tuple[tuple[int, int], ...]
    num_nodes: int
    num_terminals: int
    num_params: int
    num_states: int
    temperature: float
    analysis: str

    def __init__(self, path: str, metadata: "_core.ModelMetadata", temperature: float, analysis: str):
        model_id = metadata.model_id
        values = dict(
            path=path, name=_core.get_model_name(model_id), model_id=model_id,
            nodes=tuple(_core.get_node_names(model_id)),
            param_names=tuple(_core.get_param_names(model_id)),
            param_flags=tuple(_core.get_param_flags(model_id)),
            resist_pairs=tuple(_core.get_resist_jac_pairs(model_id)),
            react_pairs=tuple(_core.get_react_jac_pairs(model_id)),
            num_nodes=metadata.num_nodes, num_terminals=metadata.num_pins,
            num_params=metadata.num_params, num_states=metadata.num_states,
            temperature=float(temperature), analysis=analysis)
        values["terminals"] = values["nodes"][:metadata.num_pins]
        for key, value in values.items():
            object.__setattr__(self, key, value)

    def __setattr__(self, key, value):
        raise AttributeError(f"Model.{key} is read-only")

    def __repr__(self) -> str:
        return (f"Model({self.name!r}, nodes={self.nodes}, params={len(self.param_names)}, "
                f"id={self.model_id}, path={self.path!r})")

    # -- parameters --------------------------------------------------------

    def param_index(self, name: str) -> int:
        """Column of parameter ``name``: exact match, else the one match ignoring case.

        Raises ``KeyError`` naming close matches for an unknown name.
        """
        if name in self.param_names:
            return self.param_names.index(name)
        folded = [k for k, known in enumerate(self.param_names) if known.lower() == name.lower()]
        if len(folded) == 1:
            return folded[0]
        if len(folded) > 1:
            raise KeyError(f"{name!r} is ambiguous in model {self.name!r}: "
                           f"{[self.param_names[k] for k in folded]}")
        lowered = {known.lower(): known for known in self.param_names}
        close = [lowered[m] for m in difflib.get_close_matches(name.lower(), list(lowered), n=3)]
        hint = f"; did you mean {', '.join(map(repr, close))}?" if close else ""
        raise KeyError(f"model {self.name!r} has no parameter {name!r}{hint}")

    def params(self, count: int | Mapping[str, ArrayLike] | None = None,
               values: Mapping[str, ArrayLike] | int | None = None, /, **named: ArrayLike):
        """Parameter rows for ``count`` devices: ``(count, num_params)`` float64.

        Call as ``params(count, w=1e-6, l=...)`` or ``params({"W": ...}, count)``.
        Every parameter not named is NaN (the model's default); a scalar is
        used for every device, an array of length ``count`` gives one value
        per device. Names match exactly, or ignoring case where that is
        unambiguous. Without ``count`` it is the length of the per-device
        arrays (1 if all values are scalars). The result is a NumPy array
        unless a value is a JAX array.
        """
        if isinstance(count, Mapping):
            count, values = values, count
        mapping = dict(values or {})
        mapping.update(named)
        columns = {}
        for name, value in mapping.items():
            column = self.param_index(name)
            if self.param_flags[column] >> 30 == 2:
                raise KeyError(f"{self.param_names[column]!r} is an operating-point variable of "
                               f"model {self.name!r}, not a parameter")
            columns[column] = value
        sizes = {np.shape(v)[0] for v in columns.values() if np.ndim(v) > 0}
        if count is None:
            if len(sizes) > 1:
                raise CorvelError(f"per-device parameter arrays have different lengths {sorted(sizes)}")
            count = sizes.pop() if sizes else 1
        if any(np.ndim(v) > 1 for v in columns.values()) or sizes - {count}:
            raise CorvelError(f"each parameter value must be a scalar or have length {count}")
        if any(isinstance(v, jax.Array) for v in columns.values()):
            rows = jnp.full((count, self.num_params), jnp.nan)
            for column, value in columns.items():
                rows = rows.at[:, column].set(jnp.asarray(value, jnp.float64))
            return rows
        rows = np.full((count, self.num_params), np.nan)
        for column, value in columns.items():
            rows[:, column] = value
        return rows

    # -- evaluation --------------------------------------------------------

    def _ids(self):
        return jnp.asarray([self.model_id], dtype=jnp.uint32)

    def evaluate(self, voltages: ArrayLike, params: ArrayLike, state: ArrayLike | None = None, *,
                 compact: bool = False) -> Evaluation | CompactEvaluation:
        """Currents, conductances, charges, capacitances and new state of the devices.

        ``voltages`` is ``(..., num_nodes)``; every leading axis is a device
        axis. ``params`` is ``(..., num_params)`` and broadcasts against
        them; ``state`` likewise with ``num_states`` columns (zeros when
        omitted). One custom call, under jit and vmap alike. With
        ``compact=True`` the result is a :class:`CompactEvaluation`: the
        model's own values instead of dense node-by-node matrices.
        """
        _require_x64()
        register_targets()
        voltages, lead = _rows(voltages, self.num_nodes)
        params = _flat(params, lead, self.num_params, "params")
        state = _flat(np.zeros(lead + (self.num_states,)) if state is None else state,
                      lead, self.num_states, "state")
        rows = voltages.reshape((-1, self.num_nodes))
        if compact:
            call = _compact_calls((len(self.resist_pairs), len(self.react_pairs)))[0]
            return CompactEvaluation(*_restore(_per_shard(call, self._ids(), rows, params, state), lead))
        return Evaluation(*_restore(_per_shard(_direct_evaluate, self._ids(), rows, params, state), lead))

    def residual(self, voltages: ArrayLike, params: ArrayLike) -> Residual:
        """``(currents, charges)``, differentiable with respect to ``voltages``.

        Runs the residual-only target (no Jacobians computed) unless
        differentiated; a JVP (and so ``grad``, ``jacfwd``, ``jacrev``,
        ``linearize``) makes one full call and applies its conductances and
        capacitances. Derivatives with respect to ``params`` and second
        derivatives raise :class:`CorvelError`.
        """
        _require_x64()
        register_targets()
        voltages, lead = _rows(voltages, self.num_nodes)
        params = _flat(params, lead, self.num_params, "params")
        state = np.zeros((math.prod(lead), self.num_states))
        rows = voltages.reshape((-1, self.num_nodes))
        return Residual(*_restore(_per_shard(_direct_residual_d, self._ids(), rows, params, state), lead))

    def prepare(self, params: ArrayLike, *, shards: int = 1, allow_setup_errors: bool = False) -> "Batch":
        """Sets one device up per parameter row, once, and returns the :class:`Batch`.

        ``params`` is ``(devices, num_params)`` (host data; NaN for defaults).
        With ``shards`` > 1 the rows are split into that many equal blocks,
        each set up under its own handle, for evaluation under
        ``jax.shard_map`` (see :class:`Batch`).

        A model may report parameters out of bounds while setting a device
        up (and go on with values of its own). Then :class:`ParameterError`
        is raised, naming the devices, parameters and given values (the first
        few, then a count), and nothing is kept. With
        ``allow_setup_errors=True`` the batch is returned and the reports are
        in :attr:`Batch.setup_errors`.
        """
        return Batch._prepare(self, params, shards, allow_setup_errors)


# ---------------------------------------------------------------------------
# Batches


class _Handles:
    """Owns the core's batch handles of one Batch; frees them exactly once."""

    def __init__(self, ids: list[int], setup_errors: tuple = ()):
        self.ids = ids
        self.setup_errors = setup_errors
        self.freed = False
        self._lock = threading.Lock()
        self._finalizer = weakref.finalize(self, _Handles._release, ids)

    @staticmethod
    def _release(ids: list[int]) -> None:
        for handle in ids:
            _core.osdi_free_handle(handle)

    def free(self) -> None:
        with self._lock:
            if not self.freed:
                self.freed = True
                self._finalizer()


def _set_up(model: Model, params: np.ndarray, shards: int,
           allow_setup_errors: bool) -> tuple[list[int], tuple[SetupError, ...]]:
    """Sets the rows up, one handle per shard; raises if the core refuses or,
    unless allowed, if the model reports setup errors.

    Every check of a setup belongs here, so that no handle of a refused
    batch ever reaches the caller.
    """
    ids: list[int] = []
    errors: list[SetupError] = []
    try:
        for shard, block in enumerate(np.split(params, shards)):
            rows = np.ascontiguousarray(block)
            handle = _core.osdi_setup_batch(model.model_id, rows.shape[0], model.num_params,
                                            rows.ctypes.data)
            if handle == 0:
                raise CorvelError(f"setting up {rows.shape[0]} devices of model {model.name!r} failed "
                                  "(the core's message is on standard error)")
            ids.append(handle)
            first = shard * rows.shape[0]
            for device, param_id, code in _core.osdi_handle_setup_errors(handle):
                errors.append(SetupError(first + device, model.param_names[param_id], param_id,
                                         float(rows[device, param_id]), code))
        if errors and not allow_setup_errors:
            raise ParameterError(model.name, errors)
    except BaseException:
        _Handles._release(ids)
        raise
    return ids, tuple(errors)


class _Owner:
    """A batch's link to its handles, kept in its pytree metadata.

    Copies of a batch made by JAX (``device_put``, tracing) share the
    handles, so all of them are refused once any of them is freed, and the
    handles live until the last copy is gone (or ``free`` is called). All
    links compare equal: the handles are no part of a traced function's
    structure.
    """

    __slots__ = ("handles",)

    def __init__(self, handles: _Handles):
        self.handles = handles

    def __eq__(self, other) -> bool:
        return isinstance(other, _Owner)

    def __hash__(self) -> int:
        return 0


@jax.tree_util.register_pytree_node_class
class Batch:
    """Devices set up once by :meth:`Model.prepare`, evaluated many times.

    ``Batch.evaluate(voltages)`` and ``Batch.residual(voltages)`` behave like
    the model's, without parameters. ``voltages`` is ``(..., devices,
    num_nodes)``: leading axes before the device axis are further sets of
    voltages for the same devices, all evaluated in one call.

    A batch is freed by :meth:`free`, by leaving its ``with`` block or when it
    is garbage collected, whichever comes first; the handles are freed once.
    A freed batch refuses every use with :class:`CorvelError`.

    A batch is a JAX pytree whose leaf is its array of handle ids: pass it
    to jitted functions as an argument (the freed check then runs on every
    call). A batch prepared with ``shards=n`` holds n handles; give it to
    ``jax.shard_map`` with the same partition spec as the device axis of the
    voltages, so that each shard evaluates its own devices.
    """

    def __init__(self, model: Model, devices_per_handle: int, ids, owner: "_Owner"):
        self.model = model
        self.devices_per_handle = devices_per_handle
        self._ids = ids
        self._owner = owner

    @classmethod
    def _prepare(cls, model: Model, params: ArrayLike, shards: int,
                 allow_setup_errors: bool = False) -> "Batch":
        params = np.ascontiguousarray(np.asarray(params, dtype=np.float64))
        if params.ndim != 2 or params.shape[1] != model.num_params:
            raise CorvelError(f"params must have shape (devices, {model.num_params}), got {params.shape}")
        devices = params.shape[0]
        if shards < 1 or devices == 0 or devices % shards:
            raise CorvelError(f"{devices} devices cannot be split into {shards} equal shards")
        ids, errors = _set_up(model, params, shards, allow_setup_errors)
        return cls(model, devices // shards, np.asarray(ids, dtype=np.uint64),
                   _Owner(_Handles(ids, errors)))

    # -- lifetime ----------------------------------------------------------

    @property
    def freed(self) -> bool:
        """True once the batch's handles are freed."""
        return self._owner.handles.freed

    @property
    def node_mapping(self) -> np.ndarray:
        """Each device's node mapping, fixed at setup: ``(devices, num_nodes)`` int32,
        node k's representative (``num_nodes`` for ground)."""
        self._check()
        return np.concatenate([_core.osdi_handle_node_mapping(h) for h in self._owner.handles.ids])

    @property
    def setup_errors(self) -> tuple[SetupError, ...]:
        """What the model reported while setting the devices up, in device
        order (empty unless prepared with ``allow_setup_errors=True``)."""
        return self._owner.handles.setup_errors

    @property
    def num_devices(self) -> int:
        """Devices in the batch (all shards)."""
        return self.devices_per_handle * int(np.shape(self._ids)[0])

    def free(self) -> None:
        """Frees the devices now; later calls do nothing."""
        self._owner.handles.free()

    def __enter__(self) -> "Batch":
        self._check()
        return self

    def __exit__(self, *exc) -> None:
        self.free()

    def _check(self) -> None:
        if self.freed:
            raise CorvelError(f"this batch of model {self.model.name!r} was freed")

    def __repr__(self) -> str:
        state = "freed" if self.freed else "live"
        return f"Batch({self.model.name!r}, devices={self.num_devices}, {state})"

    # pytree: the handle ids are the leaf; checked on every flatten.
    def tree_flatten(self):
        self._check()
        return (self._ids,), (self.model, self.devices_per_handle, self._owner)

    @classmethod
    def tree_unflatten(cls, aux, children):
        return cls(aux[0], aux[1], children[0], aux[2])

    # -- evaluation --------------------------------------------------------

    def _layout(self, voltages):
        self._check()
        _require_x64()
        register_targets()
        voltages, lead = _rows(voltages, self.model.num_nodes)
        ids = jnp.asarray(self._ids, dtype=jnp.uint64)
        shards = ids.shape[0]
        devices = self.devices_per_handle * shards
        if not lead or lead[-1] != devices:
            raise CorvelError(f"voltages must have shape (..., {devices}, {self.model.num_nodes}) "
                              f"for this batch, got {voltages.shape}")
        rows = voltages.reshape((-1, self.model.num_nodes))
        if shards > 1:
            spec = getattr(getattr(jax.typeof(rows), "sharding", None), "spec", None)
            if len(lead) != 1 or not spec or spec[0] is None:
                raise CorvelError(f"this batch has {shards} shards: evaluate it inside jax.shard_map, or "
                                  "under jax.jit with the voltages' device axis sharded the same way")
        return ids, rows, lead

    def evaluate(self, voltages: ArrayLike, state: ArrayLike | None = None, *,
                 compact: bool = False) -> Evaluation | CompactEvaluation:
        """Like :meth:`Model.evaluate`, for the batch's devices."""
        ids, rows, lead = self._layout(voltages)
        states = self.model.num_states
        state = _flat(np.zeros(lead + (states,)) if state is None else state, lead, states, "state")
        if compact:
            call = _compact_calls((len(self.model.resist_pairs), len(self.model.react_pairs)))[1]
            currents, resist, charges, react, new_state, status = _restore(
                _handle_call(call, ids, rows, state), lead)
            return CompactEvaluation(currents, resist, charges, react, new_state, None, status)
        return Evaluation(*_restore(_handle_call(_handle_evaluate, ids, rows, state), lead))

    def residual(self, voltages: ArrayLike) -> Residual:
        """Like :meth:`Model.residual`, for the batch's devices."""
        ids, rows, lead = self._layout(voltages)
        state = np.zeros((rows.shape[0], self.model.num_states))
        return Residual(*_restore(_handle_call(_handle_residual_d, ids, rows, state), lead))


# ---------------------------------------------------------------------------
# Loading


def load(path: str, *, temperature: float = 300.0, analysis: str | int = "ac",
         simparams: Mapping[str, float] | None = None, version: int | None = None,
         model: str | None = None) -> Model:
    """Loads a model library and returns its :class:`Model`.

    ``temperature`` in kelvin; ``analysis`` "dc", "ac" or "tran" (or 0, 1,
    2): under "dc" a model computes no charges or capacitances;
    ``simparams`` are named simulator parameters (``{"gmin": 1e-12}``).
    ``version`` is the OSDI version code (3 or 4); None reads it from the
    library. ``model`` is the model's name in a library holding several;
    None takes the first. Raises :class:`LoadError` with
    the core's message when the load fails.
    """
    _require_x64()
    if isinstance(analysis, str):
        if analysis.lower() not in ANALYSES:
            raise ValueError(f"analysis must be one of {list(ANALYSES)} or 0, 1, 2, got {analysis!r}")
        code = ANALYSES[analysis.lower()]
    else:
        code = int(analysis)
        if code not in ANALYSES.values():
            raise ValueError(f"analysis must be one of {list(ANALYSES)} or 0, 1, 2, got {analysis!r}")
    path = str(path)
    metadata = _core.load_osdi_library(path, temperature=float(temperature), analysis=code,
                                       simparams=dict(simparams or {}), version=version,
                                       model=model)
    if not metadata.success:
        raise LoadError(path, _core.get_last_error())
    register_targets()
    name = {v: k for k, v in ANALYSES.items()}[code]
    return Model(path, metadata, temperature, name)

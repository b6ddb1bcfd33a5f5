"""Prepared batches: devices set up once under core handles, evaluated many times."""

from __future__ import annotations

import threading
import weakref
from collections.abc import Mapping
from typing import TYPE_CHECKING

import numpy as np

import jax
import jax.numpy as jnp

import corvel as _core

from ._calls import (_HANDLE, _frequencies, _handle_call, _noise_evaluate, _options, _restore, _row_sharding,
                     _state_rows, _varying_axes, _voltage_rows)
from ._errors import CorvelError, ParameterError, SetupError
from ._results import (ArrayLike, CompactEvaluation, Evaluation, LimitedCompactEvaluation,
                       LimitedEvaluation, Residual)

if TYPE_CHECKING:
    from ._models import Model


# The handle ids of every batch not yet freed, and those of them that a
# trace has met as constants: a compiled call may hold these. The core never
# issues an id twice.
_live: set[int] = set()
_traced: set[int] = set()
_ids_lock = threading.Lock()

try:
    from jax._src.core import EvalTrace as _EvalTrace, trace_ctx as _trace_ctx
except ImportError:  # a JAX without these: assume every use may be traced
    _EvalTrace = _trace_ctx = None


def _tracing() -> bool:
    """True while JAX traces a function (for jit, scan, vmap, ...), when
    concrete handle ids become constants of what is traced."""
    return _trace_ctx is None or not isinstance(_trace_ctx.trace, _EvalTrace)


class _Handles:
    """Owns the core's batch handles of one Batch; frees them exactly once."""

    def __init__(self, ids: list[int], setup_errors: tuple = (), params: np.ndarray | None = None):
        self.ids = ids
        self.setup_errors = setup_errors
        self.params = params  # the rows the devices were set up from
        self.freed = False
        self._lock = threading.Lock()
        with _ids_lock:
            _live.update(ids)
        self._finalizer = weakref.finalize(self, _Handles._release, ids)

    @staticmethod
    def _release(ids: list[int]) -> bool:
        """Frees the handles; True if a trace met any of them as a constant."""
        with _ids_lock:
            _live.difference_update(ids)
            traced = not _traced.isdisjoint(ids)
            _traced.difference_update(ids)
        for handle in ids:
            _core.osdi_free_handle(handle)
        return traced

    def free(self) -> None:
        with self._lock:
            if self.freed:
                return
            self.freed = True
            traced = self._finalizer()
        if traced:
            # A compiled call that holds these ids as constants would run
            # them without the freed check: drop every cached compilation,
            # so that the next call traces again and is refused.
            jax.clear_caches()


def _sets(lead: tuple) -> int:
    """Sets of voltages in a batch evaluation: the axes before the device axis."""
    return int(np.prod(lead[:-1], dtype=np.int64))


def _set_up(model: Model, params: np.ndarray, shards: int, allow_setup_errors: bool,
           temperatures: np.ndarray | None = None) -> tuple[list[int], tuple[SetupError, ...]]:
    """Sets the rows up, one handle per shard; raises if the core refuses or,
    unless allowed, if the model reports setup errors.

    Every check of a setup belongs here, so that no handle of a refused
    batch ever reaches the caller.
    """
    ids: list[int] = []
    errors: list[SetupError] = []
    try:
        blocks = np.split(params, shards)
        kelvin = np.split(temperatures, shards) if temperatures is not None else [None] * shards
        for shard, (block, temps) in enumerate(zip(blocks, kelvin)):
            rows = np.ascontiguousarray(block)
            if temps is None:
                handle = _core.osdi_setup_batch(model.model_id, rows.shape[0], model.num_params,
                                                rows.ctypes.data)
            else:
                temps = np.ascontiguousarray(temps)
                handle = _core.osdi_setup_batch(model.model_id, rows.shape[0], model.num_params,
                                                rows.ctypes.data, temps.ctypes.data, temps.shape[0])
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
    call). A jitted function may also close over it: its handle ids then
    become constants of the compiled call, so freeing a batch that a trace
    met that way drops JAX's cached compilations (``jax.clear_caches()``),
    and the next call traces again and is refused. A batch stacked from
    several (``jax.tree_util.tree_map``) is refused once any of them is
    freed. A batch prepared with ``shards=n`` holds n handles; give it to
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
                 allow_setup_errors: bool = False, temperature: ArrayLike | None = None) -> "Batch":
        params = np.ascontiguousarray(np.asarray(params, dtype=np.float64))
        if params.ndim != 2 or params.shape[1] != model.num_params:
            raise CorvelError(f"params must have shape (devices, {model.num_params}), got {params.shape}")
        devices = params.shape[0]
        if not isinstance(shards, (int, np.integer)) or isinstance(shards, bool):
            raise CorvelError(f"shards must be an integer, got {shards!r}")
        if shards < 1 or devices == 0 or devices % shards:
            raise CorvelError(f"{devices} devices cannot be split into {shards} equal shards")
        temperatures = None
        if temperature is not None:
            try:
                temperatures = np.broadcast_to(np.asarray(temperature, dtype=np.float64), (devices,))
            except ValueError:
                raise CorvelError(f"temperature must be a scalar or one value per device ({devices}), "
                                  f"got shape {np.shape(temperature)}") from None
            if not np.all(np.isfinite(temperatures) & (temperatures > 0)):
                raise CorvelError("temperatures must be finite and positive (kelvin)")
        ids, errors = _set_up(model, params, shards, allow_setup_errors, temperatures)
        return cls(model, devices // shards, np.asarray(ids, dtype=np.uint64),
                   _Owner(_Handles(ids, errors, params)))

    # -- lifetime ----------------------------------------------------------

    @property
    def freed(self) -> bool:
        """True once the batch's handles are freed (any of them, for a batch
        stacked from several)."""
        return self._owner.handles.freed or not _live.issuperset(self._concrete_ids() or ())

    def _concrete_ids(self) -> list[int] | None:
        """The handle ids as integers (this process's, for a global array),
        or None while they are traced or stand for something else."""
        try:
            return self._id_list  # the leaf never changes: read it once
        except AttributeError:
            pass
        ids, listed = self._ids, None
        if (isinstance(ids, (np.ndarray, jax.Array)) and not isinstance(ids, jax.core.Tracer)
                and ids.dtype.kind in "ui"):  # not float0 tangents, say
            if isinstance(ids, np.ndarray) or ids.is_fully_addressable:
                listed = np.asarray(ids).ravel().tolist()
            else:
                listed = [h for shard in ids.addressable_shards for h in np.asarray(shard.data).ravel().tolist()]
        self._id_list = listed
        return listed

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
        """Refuses a freed batch. Also records the ids when a trace meets
        them as constants (a batch closed over rather than passed as an
        argument), for ``free`` to drop the compiled calls that hold them."""
        if self.freed:
            raise CorvelError(f"this batch of model {self.model.name!r} was freed")
        ids = self._concrete_ids()
        if ids is not None and _tracing():
            with _ids_lock:
                _traced.update(h for h in ids if h in _live)

    # Copies share the handles (as JAX's own copies do); a batch cannot leave
    # its process, where its devices live.
    def __copy__(self) -> "Batch":
        return type(self)(self.model, self.devices_per_handle, self._ids, self._owner)

    def __deepcopy__(self, memo) -> "Batch":
        return self.__copy__()

    def __reduce__(self):
        raise CorvelError("a Batch cannot be pickled: its devices live in the process that prepared "
                          "them; pickle the model and the parameter rows and prepare again")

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
        nodes = self.model.num_nodes
        ids = jnp.asarray(self._ids, dtype=jnp.uint64)
        shards = ids.shape[0]
        if shards > 1 and not _varying_axes([ids]):
            values = jnp.asarray(voltages, dtype=jnp.float64)
            if _varying_axes([values]):
                raise CorvelError(f"this batch's {shards} handles reach every shard of jax.shard_map: "
                                  "give the batch the same partition spec as the voltages' device axis")
            if values.ndim > 2:
                raise CorvelError(f"this batch has {shards} shards: evaluate sets of voltages inside "
                                  "jax.shard_map, or one set at a time (jax.vmap, jax.lax.map)")
        rows, lead = _voltage_rows(voltages, nodes)
        devices = self.devices_per_handle * shards
        if not lead or lead[-1] != devices:
            raise CorvelError(f"voltages must have shape (..., {devices}, {nodes}) "
                              f"for this batch, got {lead + (nodes,)}")
        if shards > 1 and not _varying_axes([ids]) and _row_sharding(rows) is None:
            raise CorvelError(f"this batch has {shards} shards: evaluate it inside jax.shard_map, or "
                              "under jax.jit with the voltages' device axis sharded the same way")
        return ids, rows, lead

    def evaluate(self, voltages: ArrayLike, state: ArrayLike | None = None, *,
                 compact: bool = False, limiting: str = "off", time: ArrayLike | None = None
                 ) -> Evaluation | CompactEvaluation | LimitedEvaluation | LimitedCompactEvaluation:
        """Like :meth:`Model.evaluate`, for the batch's devices (their
        temperatures were given to :meth:`Model.prepare`)."""
        ids, rows, lead = self._layout(voltages)
        state = _state_rows(state, lead, self.model.num_states)
        attrs, extra = _options(lead, limiting, time)
        call = _HANDLE.evaluate_with(attrs, compact, self.model._pair_counts)
        outputs = _restore(_handle_call(call, ids, rows, state, _sets(lead), *extra), lead)
        if compact:
            currents, resist, charges, react, new_state, status, *limits = outputs
            if limits:
                return LimitedCompactEvaluation(currents, resist, charges, react, new_state, None,
                                                status, *limits)
            return CompactEvaluation(currents, resist, charges, react, new_state, None, status)
        return LimitedEvaluation(*outputs) if limiting != "off" else Evaluation(*outputs)

    def residual(self, voltages: ArrayLike, *,
                 differentiable: Mapping[str, ArrayLike] | None = None,
                 time: ArrayLike | None = None) -> Residual:
        """Like :meth:`Model.residual`, for the batch's devices.

        ``differentiable`` maps parameter names to the values the batch was
        prepared with (a scalar, or one per device): the devices are already
        set up, so these values only carry tangents, and the derivatives
        with respect to them come from one sensitivity call that sets each
        device up again with the parameter stepped. Concrete values other
        than the prepared ones raise :class:`CorvelError` (prepare a new
        batch for new values); traced ones cannot be checked.
        """
        ids, rows, lead = self._layout(voltages)
        state = _state_rows(None, lead, self.model.num_states)
        if not differentiable:
            attrs, extra = _options(lead, "off", time)
            call = _HANDLE.residual_with(attrs)
            return Residual(*_restore(_handle_call(call, ids, rows, state, _sets(lead), *extra), lead))
        if time is not None:
            raise CorvelError("residual() takes time without differentiable parameters only")
        model = self.model
        columns, values = model._declared(differentiable, lead)
        prepared = self._owner.handles.params
        if not isinstance(values, jax.core.Tracer) and prepared is not None and prepared.shape[0] == lead[-1]:
            expected = np.broadcast_to(prepared[:, list(columns)], lead + (len(columns),))
            if not np.array_equal(np.asarray(values), expected.reshape(values.shape), equal_nan=True):
                raise CorvelError("differentiable values of a batch must be the values it was prepared with "
                                  "(they carry tangents only): prepare a new batch for new values")
        call = _HANDLE.parameter_residual(columns, ", ".join(model.param_names[c] for c in columns))
        return Residual(*_restore(_handle_call(call, ids, rows, state, _sets(lead), values), lead))

    def noise(self, voltages: ArrayLike, frequencies: ArrayLike) -> jax.Array:
        """Like :meth:`Model.noise`, for the batch's devices: ``(..., devices, F, S)``."""
        frequencies = _frequencies(frequencies)
        ids, rows, lead = self._layout(voltages)
        state = _state_rows(None, lead, self.model.num_states)
        call = _noise_evaluate("noise_eval_handle", len(self.model.noise_sources))
        sets = _sets(lead)
        if ids.shape[0] == 1 or sets == 1:
            # One handle takes every set; several take their devices in one call.
            (densities,) = call(ids, frequencies, rows, state)
        else:
            per_set = rows.shape[0] // sets
            densities = jnp.concatenate([
                call(ids, frequencies, rows[k * per_set:(k + 1) * per_set],
                     state[k * per_set:(k + 1) * per_set])[0] for k in range(sets)])
        return densities.reshape(lead + densities.shape[1:])

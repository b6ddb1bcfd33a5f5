"""Prepared batches: devices set up once under core handles, evaluated many times."""

from __future__ import annotations

import functools
from collections.abc import Mapping, Sequence

import numpy as np

import jax
import jax.numpy as jnp

import corvel as _core

from . import _sites
from ._rows import _frequencies, _real, _state_rows, _voltage_rows
from ._sharding import _per_handle, _row_sharding, _varying_axes
from ._errors import CorvelError, SetupError
from ._handles import _live, _Owner, _set_up, _Handles
from ._results import (ArrayLike, CompactEvaluation, Evaluation, LimitedCompactEvaluation,
                       LimitedEvaluation, OperatingPointEvaluation, Residual)


def _sets(lead: tuple) -> int:
    """Sets of voltages in a batch evaluation: the axes before the device axis."""
    return int(np.prod(lead[:-1], dtype=np.int64))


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
    become constants of the compiled call, which no check in Python
    reaches; once the batch is freed, the custom call refuses them ("OSDI
    handle id N is unknown or freed": the core never issues an id twice),
    and JAX's other compilations are left as they are. A batch stacked from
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
        params = np.ascontiguousarray(np.asarray(_real(params, "params"), dtype=np.float64))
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
                temperatures = np.broadcast_to(np.asarray(_real(temperature, "temperature"), dtype=np.float64),
                                               (devices,))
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
        """Refuses a freed batch."""
        if self.freed:
            raise CorvelError(f"this batch of model {self.model.name!r} was freed")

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

    def _site(self, voltages, state=None) -> _sites._Site:
        """Where this batch's calls go: its handles, one row per device and
        set of voltages, the state as the one per-row operand, and a dispatch
        that gives each shard its own handles' rows."""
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
        state = _state_rows(state, lead, self.model.num_states)
        return _sites._Site(self.model, "handle", ids, rows, lead, (state,), ("state",), ("time",),
                           self.model._extents, functools.partial(_per_handle, sets=_sets(lead)),
                           functools.partial(self._check_declared, lead))

    def _check_declared(self, lead: tuple, columns: tuple, values) -> None:
        """Refuses concrete declared values other than those the batch was prepared with."""
        prepared = self._owner.handles.params
        if not isinstance(values, jax.core.Tracer) and prepared is not None and prepared.shape[0] == lead[-1]:
            expected = np.broadcast_to(prepared[:, list(columns)], lead + (len(columns),))
            if not np.array_equal(np.asarray(values), expected.reshape(values.shape), equal_nan=True):
                raise CorvelError("differentiable values of a batch must be the values it was prepared with "
                                  "(they carry tangents only): prepare a new batch for new values")

    def evaluate(self, voltages: ArrayLike, state: ArrayLike | None = None, *,
                 compact: bool = False, limiting: str = "off", time: ArrayLike | None = None,
                 opvars: Sequence[str] | None = None
                 ) -> (Evaluation | CompactEvaluation | LimitedEvaluation | LimitedCompactEvaluation
                       | OperatingPointEvaluation):
        """Like :meth:`Model.evaluate`, for the batch's devices (their
        temperatures were given to :meth:`Model.prepare`)."""
        site = self._site(voltages, state)
        return _sites._evaluate(site, compact, limiting, time, None, opvars)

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
        site = self._site(voltages)
        return _sites._residual(site, differentiable, time, None)

    def noise(self, voltages: ArrayLike, frequencies: ArrayLike) -> jax.Array:
        """Like :meth:`Model.noise`, for the batch's devices: ``(..., devices, F, S)``."""
        frequencies = _frequencies(frequencies)
        site = self._site(voltages)
        return _sites._noise(site, frequencies)

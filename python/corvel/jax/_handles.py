"""Core batch handles: setting devices up under them, owning and freeing them."""

from __future__ import annotations

import threading
import weakref

import numpy as np

import corvel as _core

from ._errors import CorvelError, ParameterError, SetupError


# The handle ids of every batch not yet freed. A compiled call may still
# hold freed ids as constants (a jitted function that closed over a batch):
# the core never issues an id twice and its handler refuses a freed one, so
# such a call is refused, never run on freed devices, and no other
# compilation need be dropped.
_live: set[int] = set()
_ids_lock = threading.Lock()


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
    def _release(ids: list[int]) -> None:
        """Frees the handles."""
        with _ids_lock:
            _live.difference_update(ids)
        for handle in ids:
            _core.osdi_free_handle(handle)

    def free(self) -> None:
        with self._lock:
            if self.freed:
                return
            self.freed = True
            self._finalizer()


def _set_up(model, params: np.ndarray, shards: int, allow_setup_errors: bool,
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
                raise CorvelError(f"setting up {rows.shape[0]} devices of model {model.name!r} failed: "
                                  f"{_core.get_last_error()}")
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

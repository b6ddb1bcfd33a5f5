"""The core's plans as custom calls (the lockstep LU's).

A plan is worked out once in the core and named by an id; its calls take
the id as an attribute, so traced code holds no array of it. The Python
object that made a plan frees it when it goes; a compiled program that
still names the id is then refused by the handler, never run on freed
memory. Every call maps over leading axes: under ``jax.vmap`` the mapped
axes become rows of the one call.
"""

from __future__ import annotations

import threading
import weakref

import numpy as np

import jax
import jax.numpy as jnp

import corvel as _core

_LOCKSTEP_SOLVE = "corvel_lockstep_solve"
_CAPSULES = {_LOCKSTEP_SOLVE: _core.lockstep_solve_target}

_registration_lock = threading.Lock()
_registered = False


def _register_targets() -> None:
    global _registered
    with _registration_lock:
        if not _registered:
            for name, capsule in _CAPSULES.items():
                jax.ffi.register_ffi_target(name, capsule(), platform="cpu")
            _registered = True


def _owned_plan(owner, plan_id: int, free) -> int:
    """`plan_id`, freed by `free` when `owner` goes (its targets registered)."""
    weakref.finalize(owner, free, plan_id)
    _register_targets()
    return plan_id


def _plan_call(target: str, plan_id: int, result_shape, *operands, **attributes):
    """One call of a plan's target: a float64 result of `result_shape`,
    leading axes of the operands mapped."""
    call = jax.ffi.ffi_call(target, jax.ShapeDtypeStruct(tuple(result_shape), jnp.float64),
                            vmap_method="broadcast_all")
    return call(*operands, plan=np.uint64(plan_id), **attributes)

"""Registering the targets with JAX, and the mode every call needs."""

from __future__ import annotations

import threading

import numpy as np

import jax

import corvel as _core

from ._errors import CorvelError
from ._targets import _TABLE, TARGETS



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

"""A call's operands as rows: voltages, parameter rows, states, per-row
options and frequencies, flattened from the device axes and split back."""

from __future__ import annotations

import math

import numpy as np

import jax
import jax.numpy as jnp

import corvel as _core

from ._errors import CorvelError
from ._registration import _require_x64, register_targets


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



def _refuse_frequencies(values: np.ndarray) -> None:
    """Raises CorvelError for the first frequency that is not finite and not negative."""
    bad = np.flatnonzero(~(np.isfinite(values) & (values >= 0)))
    if bad.size:
        raise CorvelError(f"frequency {bad[0]} is {float(values[bad[0]])}: frequencies must be "
                          "finite and not negative (hertz)")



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

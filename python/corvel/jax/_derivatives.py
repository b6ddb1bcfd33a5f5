"""The derivative rules: residuals differentiable in voltages (through the
full call's Jacobians) and in declared parameters (through the sensitivity
calls); everything else refuses a derivative with the layer's error."""

from __future__ import annotations

from typing import Sequence

import numpy as np

import jax
import jax.numpy as jnp
from jax.custom_derivatives import SymbolicZero

from ._errors import CorvelError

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

"""What evaluations return: NamedTuples of arrays, per device."""

from __future__ import annotations

from typing import Any, NamedTuple

import jax

# What the signatures accept for arrays: anything jnp.asarray takes.
ArrayLike = Any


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


class OperatingPointEvaluation(NamedTuple):
    """An :class:`Evaluation` with chosen operating-point variables.

    ``opvars[..., k]`` is the k-th variable asked for (a transistor's gm,
    threshold voltage, ...) as the model computed it during the same
    evaluation (NaN where it gives none); ``status`` is per device the flags
    the model's eval returned (``corvel.EVAL_LIM``, ``EVAL_FATAL``,
    ``EVAL_FINISH``, ``EVAL_STOP``), uint32.
    """

    currents: jax.Array
    conductances: jax.Array
    charges: jax.Array
    capacitances: jax.Array
    new_state: jax.Array
    opvars: jax.Array
    status: jax.Array


class CompactEvaluation(NamedTuple):
    """What the model itself computes, without dense node-by-node rows.

    ``currents`` and ``charges`` hold what the model loaded into each node's
    equation (a node merged into another keeps 0); ``resist_jacobian`` and
    ``react_jacobian`` are the model's Jacobian values in the order of
    ``Model.resist_pairs`` / ``Model.react_pairs``, not yet placed through
    the node mapping; ``node_mapping`` is each node's representative
    (``num_nodes`` for ground); ``status`` the flags the model's eval
    returned (``corvel.EVAL_LIM``, ``EVAL_FATAL``, ``EVAL_FINISH``, ``EVAL_STOP``). A batch's mapping is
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


class Residual(NamedTuple):
    """The resistive and reactive residuals of the devices."""

    currents: jax.Array
    charges: jax.Array


class LimitedEvaluation(NamedTuple):
    """An :class:`Evaluation` with limiting on (``limiting="on"`` or
    ``"first"``): its five fields, then the limit right-hand sides per node.

    The model evaluated at the voltages it limited to (kept in
    ``new_state``), not at the given ones; ``limit_rhs_resist`` is the
    conductance matrix times (limited − given voltages), so the Newton step
    from the given voltages ``v`` solves
    ``J dv = -(currents - limit_rhs_resist)`` (reactive alike for charges).
    """

    currents: jax.Array
    conductances: jax.Array
    charges: jax.Array
    capacitances: jax.Array
    new_state: jax.Array
    limit_rhs_resist: jax.Array
    limit_rhs_react: jax.Array


class LimitedCompactEvaluation(NamedTuple):
    """A :class:`CompactEvaluation` with limiting on: its seven fields, then
    the limit right-hand sides per node (see :class:`LimitedEvaluation`);
    ``status`` carries LIM (0x1) where the model limited."""

    currents: jax.Array
    resist_jacobian: jax.Array
    charges: jax.Array
    react_jacobian: jax.Array
    new_state: jax.Array
    node_mapping: jax.Array | None
    status: jax.Array
    limit_rhs_resist: jax.Array
    limit_rhs_react: jax.Array

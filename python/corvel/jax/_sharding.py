"""Sharded inputs: a custom call per shard (else XLA would gather every
operand and run the call whole on each device), and results typed as
varying as their operands do inside shard_map."""

from __future__ import annotations

import jax
import jax.numpy as jnp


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

"""Many samples of one circuit's devices in one prepared batch.

Monte Carlo samples, corners and sweeps simulate one circuit many times with
other parameters or temperatures. Written for one sample and mapped over the
samples with ``jax.vmap``, every sample's evaluation is still one custom call
for the devices of all samples: the samples' devices are set up together,
sample by sample, and the mapped axis becomes more rows of the one call.
"""

from __future__ import annotations

from typing import Callable, Mapping, Sequence

import numpy as np

import jax
import jax.numpy as jnp
from jax.custom_batching import custom_vmap
from jax.custom_derivatives import SymbolicZero

from ._batches import Batch
from ._rows import _real
from ._errors import CorvelError
from ._results import ArrayLike


@jax.tree_util.register_pytree_node_class
class SampleBatch:
    """``samples`` copies of a circuit's devices, one :class:`Batch` for all.

    ``batch`` holds the samples' devices sample by sample (devices
    ``[s * d, (s + 1) * d)`` are sample s's d devices), as
    :meth:`Model.prepare` sets them up from ``(samples * d, num_params)``
    parameter rows, with their own parameters and temperatures.
    :meth:`evaluate` and :meth:`residual` take one sample's voltages
    ``(d, num_nodes)``, as a single circuit's code calls them; mapped over
    the samples with ``jax.vmap`` (an axis of exactly ``samples``), they make
    one call for every sample's devices. Voltages the map does not reach
    are every sample's: each sample evaluates its own devices at them
    (except in a ``jax.jit`` traced inside the map, which cannot see it:
    map the voltages there). Outside ``jax.vmap`` they evaluate the first
    sample's devices. Derivatives pass through, forward and reverse mode,
    also taken inside the map (``jax.vmap`` of ``jax.grad``, ``jax.jacfwd``
    or ``jax.jvp``).

    A batch of ``shards`` handles holds whole samples per handle. When
    ``samples`` is not a multiple of the handles, the last handles are
    filled with padding: copies of a real sample's devices (see
    :meth:`prepare`), given ``devices_per_sample`` here. The padded samples
    are evaluated with copies of a real sample's voltages and their results
    dropped; the map is still over exactly ``samples``.

    A sample batch is a pytree like its batch: prepared with ``shards=n``
    and given to ``jax.shard_map`` with the samples' partition spec, each
    shard holds its own samples (padding included: a part of a sample
    batch counts every sample it holds); :func:`map_samples` also takes a
    device's handles one after the other, and pads and drops for you.

    Raises :class:`CorvelError` when the batch's devices cannot be split
    into whole samples per handle.
    """

    def __init__(self, batch: Batch, samples: int, *, devices_per_sample: int | None = None):
        if not isinstance(samples, (int, np.integer)) or isinstance(samples, bool) or samples < 1:
            raise CorvelError(f"samples must be a positive integer, got {samples!r}")
        shards = batch.num_devices // batch.devices_per_handle
        if devices_per_sample is None:
            if batch.num_devices % samples or samples % shards:
                raise CorvelError(f"{batch.num_devices} devices in {shards} shards cannot be split into "
                                  f"{samples} equal samples, whole samples per shard")
            slots = int(samples)
        else:
            d = devices_per_sample
            if (not isinstance(d, (int, np.integer)) or isinstance(d, bool) or d < 1
                    or batch.devices_per_handle % d or batch.num_devices // d < samples):
                raise CorvelError(f"{batch.num_devices} devices in {shards} shards cannot be split into "
                                  f"samples of {d!r} devices, at least {samples} of them, whole samples "
                                  "per shard")
            slots = batch.num_devices // d
        self.batch, self._per_shard = batch, slots // shards
        self._padding, self._shards = slots - int(samples), shards

    @classmethod
    def prepare(cls, model, params, *, shards: int = 1, temperature=None,
                allow_setup_errors: bool = False) -> "SampleBatch":
        """Sets the samples' devices up as one batch of ``shards`` handles.

        ``params`` is ``(samples, d, num_params)``: sample s's d devices.
        ``temperature`` (kelvin) is a scalar or broadcasts to ``(samples,
        d)``. ``shards`` need not divide ``samples``: the last handles are
        filled with copies of the last sample (padding). Setup errors are
        those of :meth:`Model.prepare`, padded devices included (after the
        real ones)."""
        params = np.asarray(_real(params, "params"), dtype=np.float64)
        if params.ndim != 3 or params.shape[0] < 1 or params.shape[1] < 1 or params.shape[2] != model.num_params:
            raise CorvelError(f"params must have shape (samples, devices, {model.num_params}), got {params.shape}")
        if not isinstance(shards, (int, np.integer)) or isinstance(shards, bool) or shards < 1:
            raise CorvelError(f"shards must be a positive integer, got {shards!r}")
        samples, devices = params.shape[:2]
        slots = shards * -(-samples // shards)

        def padded(rows):
            return np.concatenate([rows, np.repeat(rows[-1:], slots - samples, axis=0)])

        if temperature is not None:
            try:
                temperature = np.broadcast_to(np.asarray(_real(temperature, "temperature"), dtype=np.float64),
                                              (samples, devices))
            except ValueError:
                raise CorvelError(f"temperature must broadcast to (samples, devices) = {(samples, devices)}, "
                                  f"got shape {np.shape(temperature)}") from None
            temperature = padded(temperature).ravel()
        batch = model.prepare(padded(params).reshape(-1, model.num_params), shards=shards,
                              allow_setup_errors=allow_setup_errors, temperature=temperature)
        return cls(batch, samples, devices_per_sample=devices)

    @property
    def model(self):
        return self.batch.model

    @property
    def _slots(self) -> int:
        """Samples held, padding included."""
        return self._per_shard * (self.batch.num_devices // self.batch.devices_per_handle)

    @property
    def num_samples(self) -> int:
        """Samples mapped over (the padding not counted); a part of the
        batch (fewer handles, inside ``jax.shard_map``) counts all it holds."""
        shards = self.batch.num_devices // self.batch.devices_per_handle
        return self._slots - (self._padding if shards == self._shards else 0)

    @property
    def devices_per_sample(self) -> int:
        return self.batch.devices_per_handle // self._per_shard

    # pytree: the batch is the child; the samples per shard and the padding are fixed.
    def tree_flatten(self):
        return (self.batch,), (self._per_shard, self._padding, self._shards)

    @classmethod
    def tree_unflatten(cls, aux, children):
        sample_batch = object.__new__(cls)
        sample_batch.batch = children[0]
        sample_batch._per_shard, sample_batch._padding, sample_batch._shards = aux
        return sample_batch

    @classmethod
    def _whole(cls, batch: Batch, per_shard: int) -> "SampleBatch":
        """A batch of ``per_shard`` samples per handle, every one of them mapped."""
        return cls.tree_unflatten((per_shard, 0, batch.num_devices // batch.devices_per_handle), (batch,))

    @property
    def node_mapping(self) -> np.ndarray:
        """One sample's node mapping ``(devices_per_sample, num_nodes)``: the
        same in every sample (raises otherwise: their systems would differ)."""
        mapping = self.batch.node_mapping.reshape(self._slots, self.devices_per_sample, -1)
        if not np.all(mapping == mapping[:1]):
            raise CorvelError("the samples' devices collapse different nodes: their circuits differ")
        return mapping[0]

    def free(self) -> None:
        self.batch.free()

    def _mapped(self, function):
        """``function(batch, *rows)`` (rows of every sample's devices, sample
        by sample; returns a pytree of row arrays) as a function of one
        sample's ``(batch, *per_device)``, mapped by jax.vmap into one call
        for every sample. The batch enters as an operand: traced code may
        hold it as an argument."""
        samples, devices, slots = self.num_samples, self.devices_per_sample, self._slots

        def merged(batch, args):
            # The padding evaluates copies of the last sample's inputs.
            rows = [_pad(x, slots).reshape((slots * devices,) + x.shape[2:]) for x in args]
            out = function(batch, *rows)
            return jax.tree_util.tree_map(lambda a: a.reshape((slots, devices) + a.shape[1:])[:samples], out)

        @custom_vmap
        def call(batch, *args):
            stacked = [jnp.broadcast_to(x, (samples,) + x.shape) for x in args]
            return jax.tree_util.tree_map(lambda a: a[0], merged(batch, stacked))

        @call.def_vmap
        def rule(axis_size, in_batched, batch, *args):
            if any(jax.tree_util.tree_leaves(in_batched[0])):
                raise CorvelError("a SampleBatch holds every sample: map its voltages, not the batch")
            if axis_size != samples:
                raise CorvelError(f"map a SampleBatch of {samples} samples over exactly {samples} "
                                  f"samples, not {axis_size}")
            args = tuple(x if b else jnp.broadcast_to(x, (samples,) + x.shape)
                         for x, b in zip(args, in_batched[1:]))
            out = merged(batch, args)
            return out, jax.tree_util.tree_map(lambda _: True, out)

        def mapped(batch, *args):
            return call(batch, *_reach_samples_map(samples, args))

        return mapped

    def _per_sample(self, method):
        """``method(batch, rows, *per_device)`` over every sample's rows, as a
        function of one sample's (voltages, *per_device) mapped by jax.vmap.

        Derivatives are taken outside the mapped call: its derivative rule
        gets each row's derivatives along every input column from one mapped
        call and applies the tangents to them, so that derivatives mapped
        over the samples are mapped plain calls, as the primal is."""
        primal = self._mapped(method)

        @jax.custom_jvp
        def call(batch, *args):
            return primal(batch, *args)

        def jvp(primals, tangents):
            batch, *args = primals
            asked = [k for k, t in enumerate(tangents[1:]) if not isinstance(t, SymbolicZero)]
            if not asked:
                out = primal(batch, *args)
                return out, jax.tree_util.tree_map(jnp.zeros_like, out)

            def with_derivatives(batch, *rows):
                # One direction per column of each input asked for: unit
                # tangents of that column in every row.
                widths = [int(np.prod(rows[k].shape[1:], dtype=np.int64)) for k in asked]
                total, directions, first = sum(widths), [], 0
                for k, width in zip(asked, widths):
                    unit = np.zeros((total, width))
                    unit[first:first + width] = np.eye(width)
                    first += width
                    shape = (total,) + rows[k].shape[1:]
                    directions.append(jnp.broadcast_to(unit.reshape(shape)[:, None], shape[:1] + rows[k].shape))

                def of(*chosen):
                    full = list(rows)
                    for k, value in zip(asked, chosen):
                        full[k] = value
                    return method(batch, *full)

                out, along = jax.vmap(lambda *t: jax.jvp(of, tuple(rows[k] for k in asked), t),
                                      out_axes=(None, 0))(*directions)
                return out, jax.tree_util.tree_map(lambda a: jnp.moveaxis(a, 0, 1), along)

            out, along = self._mapped(with_derivatives)(batch, *args)
            devices = self.devices_per_sample
            steps = jnp.concatenate([jnp.reshape(tangents[1 + k], (devices, -1)) for k in asked], axis=1)
            return out, jax.tree_util.tree_map(lambda a: jnp.einsum("dk...,dk->d...", a, steps), along)

        call.defjvp(jvp, symbolic_zeros=True)
        return lambda *args: call(self.batch, *args)

    def _check(self, voltages):
        voltages = jnp.asarray(_real(voltages, "voltages"), dtype=jnp.float64)
        shape = (self.devices_per_sample, self.model.num_nodes)
        if voltages.shape != shape:
            raise CorvelError(f"one sample's voltages must have shape {shape}, got {voltages.shape}")
        return voltages

    def evaluate(self, voltages: ArrayLike, *, compact: bool = False):
        """Like :meth:`Batch.evaluate`, for one sample's devices."""
        call = self._per_sample(lambda batch, rows: batch.evaluate(rows, compact=compact))
        return call(self._check(voltages))

    def residual(self, voltages: ArrayLike, *, differentiable: Mapping[str, ArrayLike] | None = None):
        """Like :meth:`Batch.residual`, for one sample's devices;
        ``differentiable`` values are a scalar or one per device of the sample."""
        names = list(differentiable or {})
        values = tuple(jnp.broadcast_to(jnp.asarray(_real(differentiable[name], f"differentiable values for {name!r}"),
                                                    jnp.float64),
                                        (self.devices_per_sample,)) for name in names)

        def method(batch, rows, *per_device):
            return batch.residual(rows, differentiable=dict(zip(names, per_device)) or None)

        return self._per_sample(method)(self._check(voltages), *values)


def map_samples(function: Callable, samples: SampleBatch, sample_arrays: Sequence = (), shared: Sequence = (),
                *, mesh: jax.sharding.Mesh | None = None):
    """Runs a function of samples over every sample of a :class:`SampleBatch`,
    a handle's samples at a time.

    ``function(part, *arrays, *shared)`` takes a sample batch ``part`` of
    one handle's samples, the ``sample_arrays`` cut to those samples (each
    has a leading sample axis) and the ``shared`` values as they are, and
    returns its samples' results, leading sample axis first: typically a
    single circuit's code under ``jax.vmap``. Arrays and results may be
    pytrees of such arrays. Prepare the batch (:meth:`SampleBatch.prepare`)
    with ``shards`` = (devices of ``mesh``, or 1) x handles per device
    (:func:`sample_shards`; padded samples, if any, run on copies of the
    last sample's arrays and their results are dropped): each
    device of the mesh (``jax.shard_map`` over all its axes, flattened in
    order) takes its handles, and takes them one after the other
    (``jax.lax.map``). Returns
    the results of all samples in order.

    Why handles one at a time: a Newton iteration of K samples passes
    their device outputs, systems and factors through memory several
    times. A few dozen samples' worth stays in the caches; a thousand
    samples' does not, and then the assembly and solves cost about twice
    as much per sample (for the PSP ring, 1,024 samples on two cores: a
    whole iteration 1.62 times the evaluation, 1.35 in handles of 64).
    """
    handles = samples.batch.num_devices // samples.batch.devices_per_handle
    devices = 1 if mesh is None else mesh.size
    if handles % devices:
        raise CorvelError(f"{handles} handles cannot be split over {devices} devices: prepare the batch "
                          "with a multiple of the mesh's devices as shards")
    per_device, per_handle = handles // devices, samples._per_shard
    count, slots = samples.num_samples, samples._slots
    # The padding runs on copies of the last sample's arrays; its results are dropped.
    sample_arrays = jax.tree_util.tree_map(lambda a: _pad(jnp.asarray(a), slots), tuple(sample_arrays))
    shared = tuple(shared)

    def local(batch, arrays, shared):
        if per_device == 1:
            return function(SampleBatch._whole(batch, per_handle), *arrays, *shared)
        # Each handle's id, and its samples of every array, one step of the map.
        ids = jax.tree_util.tree_map(lambda ids: ids.reshape((per_device, 1) + ids.shape[1:]), batch)
        arrays = jax.tree_util.tree_map(lambda a: a.reshape((per_device, a.shape[0] // per_device) + a.shape[1:]),
                                        arrays)
        out = jax.lax.map(lambda step: function(SampleBatch._whole(step[0], per_handle), *step[1], *shared),
                          (ids, arrays))
        return jax.tree_util.tree_map(lambda a: a.reshape((a.shape[0] * a.shape[1],) + a.shape[2:]), out)

    if mesh is None:
        out = local(samples.batch, sample_arrays, shared)
    else:
        # The samples over every axis of the mesh, as one flattened axis.
        spec = jax.sharding.PartitionSpec(tuple(mesh.axis_names))
        # Each device runs the samples' code alone: no collectives, and the
        # code's constants need not be marked as varying per device.
        split = jax.shard_map(local, mesh=mesh, in_specs=(spec, spec, jax.sharding.PartitionSpec()),
                              out_specs=spec, check_vma=False)
        batch = samples.batch
        if jax.sharding.AxisType.Explicit in tuple(getattr(mesh, "axis_types", ())):
            # An explicit mesh's shard_map takes its inputs already split.
            batch, sample_arrays = jax.sharding.reshard((batch, sample_arrays),
                                                        jax.sharding.NamedSharding(mesh, spec))
        out = split(batch, sample_arrays, shared)
    return out if slots == count else jax.tree_util.tree_map(lambda a: a[:count], out)


def sample_shards(samples: int, devices: int = 1, per_handle: int = 64) -> int:
    """The ``shards`` to prepare ``samples`` samples with for
    :func:`map_samples` over ``devices`` devices: the fewest handles per
    device that hold at most ``per_handle`` samples each. When the handles
    do not divide the samples, :meth:`SampleBatch.prepare` fills the last
    ones with padding (fewer than one sample per handle in all)."""
    for name, value in (("samples", samples), ("devices", devices), ("per_handle", per_handle)):
        if not isinstance(value, (int, np.integer)) or isinstance(value, bool) or value < 1:
            raise CorvelError(f"{name} must be a positive integer, got {value!r}")
    mine = -(-int(samples) // int(devices))  # a device's samples, padding included
    return int(devices) * -(-mine // int(per_handle))


def _pad(x, slots: int):
    """``x`` (leading sample axis) with its last sample repeated up to ``slots``."""
    if x.shape[0] == slots:
        return x
    return jnp.concatenate([x, jnp.broadcast_to(x[-1:], (slots - x.shape[0],) + x.shape[1:])])


def _reach_samples_map(samples: int, args: tuple) -> tuple:
    """``args`` as the map over the samples sees them: inside a jax.vmap of
    ``samples`` elements (the outermost of that size), voltages the map does
    not reach are given to every sample, each evaluating its own devices at
    them, rather than all taking the first sample's results."""
    if _BatchTrace is None:
        return args
    trace, found = _trace_ctx.trace, None
    while trace is not None:
        if isinstance(trace, _BatchTrace) and trace.axis_data.size == samples:
            found = trace
        trace = getattr(trace, "parent_trace", None)
    if found is None:
        return args
    # A zero mapped by that vmap: added to the voltages, it maps them (as
    # a constant of any trace inside it).
    zero = _BatchTracer(found, jnp.zeros((samples,) + jnp.shape(args[0]), jnp.result_type(args[0])), 0)
    return (args[0] + zero,) + tuple(args[1:])


try:
    from jax._src.core import trace_ctx as _trace_ctx
    from jax._src.interpreters.batching import BatchTrace as _BatchTrace, BatchTracer as _BatchTracer
except ImportError:  # a JAX without these: unmapped voltages give the first sample's results
    _BatchTrace = None

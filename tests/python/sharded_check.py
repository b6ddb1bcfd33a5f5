"""Model and batch evaluation on 2 CPU devices, compared bit for bit with one
device. Run in a fresh interpreter (the device count is fixed when JAX's
backend starts): python sharded_check.py <diode library> <noise library>.
Prints "all equal"."""

import re
import sys

import jax

jax.config.update("jax_num_cpu_devices", 2)
jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402
from jax.sharding import NamedSharding, PartitionSpec as P  # noqa: E402

import corvel.jax as cj  # noqa: E402


def same(got, want) -> bool:
    return len(got) == len(want) and all(
        (a is None and b is None) or (a is not None and b is not None and np.array_equal(np.asarray(a), np.asarray(b)))
        for a, b in zip(got, want))


def collectives(function, *args) -> int:
    text = jax.jit(function).lower(*args).compile().as_text()
    return len(re.findall(r"all-gather|all-reduce|collective-permute|all-to-all", text))


def split_batches(model, params, voltages, calls, wanted) -> None:
    """Batches of more shards than the mesh has devices: every handle a call
    gets evaluates its own rows (the devices differ, so a handle evaluated
    on another's rows shows)."""
    for devices in (2, 1):
        mesh = jax.make_mesh((devices,), ("x",), devices=jax.devices()[:devices])
        rows = NamedSharding(mesh, P("x"))
        v = jax.device_put(voltages, rows)
        for shards in (2, 4, 8):
            with model.prepare(params, shards=shards) as batch:
                placed = jax.device_put(batch, rows)
                for what, call in calls.items():
                    got = jax.jit(call)(placed, v)
                    assert same(got, wanted[what]), f"{what}: {shards} shards on {devices} devices"
                    mapped = jax.shard_map(call, mesh=mesh, in_specs=(P("x"), P("x")), out_specs=P("x"))
                    got = jax.jit(mapped)(placed, v)
                    assert same(got, wanted[what]), f"shard_map {what}: {shards} shards on {devices} devices"


def split_sets(model, params, sets, calls, wanted) -> None:
    """Two sets of voltages for the same devices, each shard holding several
    handles: one call per shard."""
    mesh = jax.make_mesh((2,), ("x",))
    with model.prepare(params, shards=4) as batch:
        placed = jax.device_put(batch, NamedSharding(mesh, P("x")))
        for what, call in calls.items():
            mapped = jax.shard_map(call, mesh=mesh, in_specs=(P("x"), P(None, "x")), out_specs=P(None, "x"))
            got = jax.jit(mapped)(placed, jax.device_put(sets, NamedSharding(mesh, P(None, "x"))))
            assert same(got, wanted[what]), f"shard_map {what} of two sets"


def check_noise(path: str) -> None:
    """Noise densities of devices that differ in every source, with the rows
    sharded and the batch split over handles, equal to one unsharded call."""
    model = cj.load(path)
    count = 8
    params = model.params(count, r=np.linspace(1e3, 8e3, count), kf=np.geomspace(1e-13, 1e-11, count))
    voltages = np.column_stack([np.linspace(0.1, 0.8, count), np.zeros(count)])
    frequencies = np.array([1.0, 1e3, 1e6])
    reference = (model.noise(voltages, params, frequencies),)

    mesh = jax.make_mesh((2,), ("x",))
    rows = NamedSharding(mesh, P("x"))
    v, p = jax.device_put(voltages, rows), jax.device_put(params, rows)
    direct = lambda v, p: (model.noise(v, p, frequencies),)  # noqa: E731
    mapped = jax.shard_map(direct, mesh=mesh, in_specs=(P("x"), P("x")), out_specs=P("x"))
    assert same(jax.jit(mapped)(v, p), reference), "shard_map model noise"
    assert same(jax.jit(direct)(v, p), reference), "jit model noise, sharded inputs"
    assert collectives(direct, v, p) == 0

    call = lambda b, x: (b.noise(x, frequencies),)  # noqa: E731
    split_batches(model, params, voltages, {"noise": call}, {"noise": reference})
    sets = np.stack([voltages, voltages[::-1]])
    split_sets(model, params, sets, {"noise": call}, {"noise": (model.noise(sets, params, frequencies),)})


def main(path: str, noise_path: str) -> None:
    assert len(jax.devices()) == 2
    model = cj.load(path, analysis="tran")
    count = 8
    rng = np.random.default_rng(3)
    params = model.params(count, rs=np.linspace(5.0, 20.0, count), area=rng.uniform(0.5, 2.0, count))
    anode = rng.uniform(0.4, 0.8, count)
    voltages = np.column_stack([anode, np.zeros(count), anode - 0.02])
    reference = model.evaluate(voltages, params)
    loss = lambda v, p: jnp.sum(model.residual(v, p).currents ** 2)  # noqa: E731
    reference_grad = jax.grad(loss)(voltages, params)

    mesh = jax.make_mesh((2,), ("x",))
    rows = NamedSharding(mesh, P("x"))
    v, p = jax.device_put(voltages, rows), jax.device_put(params, rows)
    spec = dict(mesh=mesh, in_specs=(P("x"), P("x")), out_specs=P("x"))

    evaluate = jax.shard_map(model.evaluate, **spec)
    assert same(jax.jit(evaluate)(v, p), reference), "shard_map evaluate"
    assert collectives(evaluate, v, p) == 0
    assert same([jax.jit(jax.shard_map(jax.grad(loss), **spec))(v, p)], [reference_grad]), "shard_map grad"

    # jit with sharded inputs: the call runs per shard, without gathering.
    jitted = jax.jit(model.evaluate)
    result = jitted(v, p)
    assert same(result, reference), "jit with sharded inputs"
    assert result.currents.sharding.spec[0] == "x", result.currents.sharding
    assert collectives(model.evaluate, v, p) == 0

    with model.prepare(params, shards=2) as batch:
        sharded = jax.device_put(batch, rows)
        run = jax.shard_map(lambda b, x: b.evaluate(x), mesh=mesh, in_specs=(P("x"), P("x")),
                            out_specs=P("x"))
        assert same(jax.jit(run)(sharded, v), reference), "shard_map batch"
        assert collectives(run, sharded, v) == 0
        assert same(jax.jit(lambda b, x: b.evaluate(x))(sharded, v), reference), "jit batch, sharded inputs"

    wanted = {"evaluate": reference, "residual": model.residual(voltages, params),
              "compact": model.evaluate(voltages, params, compact=True)._replace(node_mapping=None)}
    calls = {"evaluate": lambda b, x: b.evaluate(x), "residual": lambda b, x: b.residual(x),
             "compact": lambda b, x: b.evaluate(x, compact=True)}
    split_batches(model, params, voltages, calls, wanted)
    sets = np.stack([voltages, voltages + 0.01])
    split_sets(model, params, sets, {what: calls[what] for what in ("evaluate", "residual")},
               {"evaluate": model.evaluate(sets, params), "residual": model.residual(sets, params)})

    # Mistakes that JAX would report in its own terms get the layer's advice.
    with model.prepare(params, shards=2) as batch:
        refusals = [
            (jax.shard_map(lambda b, x: b.evaluate(x), mesh=mesh, in_specs=(P(), P("x")), out_specs=P("x")),
             (batch, v), "give the batch the same partition spec"),
            (jax.jit(lambda b, x: b.evaluate(x)),
             (jax.device_put(batch, rows), jax.device_put(np.stack([voltages] * 2), NamedSharding(mesh, P(None, "x")))),
             "one set at a time"),
        ]
        for function, args, text in refusals:
            try:
                function(*args)
            except cj.CorvelError as error:
                assert text in str(error), error
            else:
                raise AssertionError(f"not refused: {text}")
    check_noise(noise_path)
    print("all equal")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])

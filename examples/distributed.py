"""One global batch of diodes evaluated by 2 processes with jax.distributed.

Started without arguments, this script is the launcher: it starts two copies
of itself as worker processes on this machine (coordinator on 127.0.0.1),
each with one CPU device. Every worker loads the model itself (which also
registers corvel's custom-call targets in that process), holds the rows of
its own devices, and takes part in two evaluations of the global batch of 8
devices:

- direct: `jax.shard_map` of `Model.evaluate` over a global voltage array and
  a global parameter array, built with `jax.make_array_from_process_local_data`;
- prepared: each worker prepares its own rows with `Model.prepare` (a batch's
  handles live in the process that made them), and the global batch is that
  batch with its handle ids made a global array: evaluated under `jax.jit`,
  each process's call uses its own handle.

The launcher then evaluates the same 8 devices in one process and checks that
both global results equal it bit for bit.

Run it with:  python examples/distributed.py  [--model PATH]
"""

from __future__ import annotations

import argparse
import os
import pathlib
import socket
import subprocess
import sys

import numpy as np

import jax

DEVICES = 8
PROCESSES = 2


def devices(model):
    """The global batch: every process computes the same rows."""
    rng = np.random.default_rng(11)
    params = model.params(DEVICES, rs=np.linspace(5.0, 40.0, DEVICES), area=rng.uniform(0.5, 2.0, DEVICES))
    anode = rng.uniform(0.4, 0.8, DEVICES)
    voltages = np.column_stack([anode, np.zeros(DEVICES), anode - 0.01])
    return voltages, params


def worker(process_id: int, port: int, path: str) -> None:
    jax.config.update("jax_enable_x64", True)
    jax.config.update("jax_num_cpu_devices", 1)
    jax.distributed.initialize(f"127.0.0.1:{port}", num_processes=PROCESSES, process_id=process_id)
    from jax.sharding import NamedSharding, PartitionSpec as P

    import corvel.jax as cj

    model = cj.load(path, analysis="tran")
    voltages, params = devices(model)
    mine = slice(process_id * DEVICES // PROCESSES, (process_id + 1) * DEVICES // PROCESSES)

    mesh = jax.make_mesh((PROCESSES,), ("x",))
    rows = NamedSharding(mesh, P("x"))
    global_v = jax.make_array_from_process_local_data(rows, voltages[mine])
    global_p = jax.make_array_from_process_local_data(rows, params[mine])

    direct = jax.jit(jax.shard_map(model.evaluate, mesh=mesh, in_specs=(P("x"), P("x")), out_specs=P("x")))
    result = direct(global_v, global_p)

    with model.prepare(params[mine]) as local:
        batch = jax.tree_util.tree_map(lambda ids: jax.make_array_from_process_local_data(rows, ids), local)
        prepared = jax.jit(lambda b, v: b.evaluate(v))(batch, global_v)
        prepared = [np.asarray(out.addressable_data(0)) for out in prepared]

    for name, outputs in (("direct", [np.asarray(out.addressable_data(0)) for out in result]),
                          ("prepared", prepared)):
        print(name, *(out.tobytes().hex() for out in outputs[:4]), flush=True)
    jax.distributed.shutdown()


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def launch(path: str) -> bool:
    port = free_port()
    env = dict(os.environ, JAX_PLATFORMS="cpu")
    env.pop("XLA_FLAGS", None)
    workers = [subprocess.Popen([sys.executable, __file__, "--process-id", str(i), "--port", str(port),
                                 "--model", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=env) for i in range(PROCESSES)]
    outputs = []
    for process in workers:
        out, err = process.communicate(timeout=300)
        if process.returncode != 0:
            raise SystemExit(f"worker failed:\n{err}")
        outputs.append({line.split()[0]: line.split()[1:] for line in out.splitlines() if line})

    jax.config.update("jax_enable_x64", True)
    import corvel.jax as cj

    model = cj.load(path, analysis="tran")
    voltages, params = devices(model)
    reference = model.evaluate(voltages, params)
    shapes = [(DEVICES // PROCESSES,) + tuple(np.shape(out)[1:]) for out in reference[:4]]
    equal = True
    for kind in ("direct", "prepared"):
        parts = [[np.frombuffer(bytes.fromhex(text), np.float64).reshape(shape)
                  for text, shape in zip(out[kind], shapes)] for out in outputs]
        for k, name in enumerate(cj.Evaluation._fields[:4]):
            joined = np.concatenate([part[k] for part in parts])
            equal &= bool(np.array_equal(joined, np.asarray(reference[k])))
    print(f"{PROCESSES} processes x {DEVICES // PROCESSES} devices, currents of device 0..{DEVICES - 1}:")
    print(np.asarray(reference.currents)[:, 0])
    print(f"direct and prepared results equal to the one-process run: {equal}")
    return equal


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", help="model library (default: the diode shipped with corvel)")
    parser.add_argument("--process-id", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--port", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--check", action="store_true", help="exit with status 1 unless the results agree")
    args = parser.parse_args()
    if args.model is None:
        import corvel
        args.model = str(pathlib.Path(corvel.__file__).parent / "models" / "diode.osdi")
    if args.process_id is not None:
        worker(args.process_id, args.port, args.model)
    elif not launch(args.model) and args.check:
        sys.exit(1)


if __name__ == "__main__":
    main()

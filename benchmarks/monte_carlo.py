"""Cost of the ring oscillator's Monte Carlo (examples/monte_carlo.py) per sample.

For K samples of the 11-stage ring (PSP 103 when present, else the packaged
MOSFET), in a child process per configuration pinned to 1 or 2 cores (2: the
samples split over two CPU devices, corvel's pool off, XLA single-threaded
per device; on each device its samples at most 64 at a time, as the example
runs them: corvel.jax.map_samples), times at a point a few steps into the
transient, each part jitted alone over all K samples and the whole Newton
iteration as one jitted function (benchmarks/timing.py: least time of calls
inside a jitted loop):
  evaluation  one call for every sample's devices (SampleBatch under vmap),
  assembly    the planned sums into every sample's residual and C/h + G,
  solves      every sample's refactorisation and solve in lockstep
              (corvel.jax.LockstepLU), and, beside it, klujax on the same
              matrices (a factorisation per matrix, mapped),
  rest        the whole iteration less the three parts;
then samples per second of the whole transient (the example's length
extrapolated from the least of three shorter runs),
the set-up time and the resident memory per sample. Writes
docs/monte_carlo_benchmark.md, .json and .png.

Run it with:  python benchmarks/monte_carlo.py [--samples 1 16 64 256 1024] [--cores 1 2] [--steps 40]
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "benchmarks"))
sys.path.insert(0, str(ROOT / "examples"))
from timing import least_times, measure  # noqa: E402

ONE_THREAD_XLA = "--xla_cpu_multi_thread_eigen=false intra_op_parallelism_threads=1"


def resident() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def child(samples: int, cores: int, psp: bool, steps: int) -> dict:
    import jax
    jax.config.update("jax_num_cpu_devices", cores)
    jax.config.update("jax_enable_x64", True)
    import jax.numpy as jnp
    import numpy as np

    import circuit as cir
    import corvel.jax
    import monte_carlo as mc

    args = mc.parse(["--samples", str(samples), "--cores", str(cores), "--no-gradient"] + (["--psp"] if psp else []))
    # The example's own length, then the timed one (the count simulation() takes).
    example_steps = int(args.periods * 2 * args.stages * args.steps_per_stage)
    args.periods = steps / (2 * args.stages * args.steps_per_stage)
    delvto, factuo = mc.draw(args)
    path, options, *_ = mc.setup(args)
    corvel.jax.load(path, analysis="tran", version=options.get("version", 4))  # the library, loaded once
    before, began = resident(), time.perf_counter()
    c = mc.sampled_ring(args, delvto, factuo, shards=corvel.jax.sample_shards(samples, cores))
    setup_time, memory = time.perf_counter() - began, resident() - before
    mesh = jax.sharding.Mesh(np.asarray(jax.devices()), ("s",)) if cores > 1 else None
    f, starts, steps = mc.simulation(c, args, mesh)
    _, _, _, _, vdd, delay = mc.setup(args)
    step, u = delay / args.steps_per_stage, jnp.asarray([vdd])

    def over_samples(function, *specs):
        """function(circuit, *per-sample arrays) mapped over the samples as the example maps
        them (split over the cores, a handle's samples at a time)."""
        def local(batch, *arrays):
            return jax.vmap(lambda *a: function(c.with_batch(batch), *a))(*arrays)
        return lambda *arrays: corvel.jax.map_samples(local, c.batch, arrays, mesh=mesh)

    # A point a few steps into the transient, for every sample.
    xs = jax.jit(over_samples(lambda cc, x: cir.transient(cc, x, u, step, 5)[0][-2:], 0))(starts)
    x, x_prev = xs[:, 1], xs[:, 0]
    q_prev = jax.jit(over_samples(lambda cc, x: cc.evaluate(x, u).charges, 0))(x_prev)
    volts = jax.jit(over_samples(lambda cc, x: cc.device_voltages(x, u), 0))(x)
    evaluate = over_samples(lambda cc, v: cc.device_outputs(v), 0)
    outputs = jax.jit(evaluate)(volts)

    def assemble_one(cc, x, outputs, q_prev):
        r, matrix = cir.backward_euler(cc, cc.assemble(outputs, x, u), q_prev, step)
        return r, cc.matrix_values(matrix)

    assemble = over_samples(assemble_one, 0, 0, 0)
    residual, values = jax.jit(assemble)(x, outputs, q_prev)
    solve = over_samples(lambda cc, v, b: cc.solve_linear(cc.matrix(v), b, refactor=True), 0, 0)
    klu = cir.Klu(c.pattern)
    klujax_solve = over_samples(lambda cc, v, b: klu.solve(v, b), 0, 0)
    iteration = over_samples(
        lambda cc, x, q: x - cc.solve_linear(*reversed(cir.backward_euler(cc, cc.evaluate(x, u), q, step)),
                                             refactor=True), 0, 0)
    agree = float(jnp.max(jnp.abs(jax.jit(solve)(values, -residual) - jax.jit(klujax_solve)(values, -residual))))

    times = {
        "eval": measure(evaluate, volts, read="first"),
        "assembly": measure(assemble, x, outputs, q_prev),
        "solve": measure(solve, values, -residual),
        "klujax": measure(klujax_solve, values, -residual),
        "iteration": measure(iteration, x, q_prev),
    }
    # The whole transient, `steps` long, and its Newton iterations.
    run = jax.jit(f)
    periods = run(c.batch, starts, jnp.zeros(0))
    jax.block_until_ready(periods)
    counted = jax.jit(over_samples(lambda cc, x: cir.transient(cc, x, u, step, steps)[1], 0))(starts)
    # The least of three runs: on shared cores a single run measures the load.
    elapsed = least_times([run], [(c.batch, starts, jnp.zeros(0))], repeats=3, min_time=0.0)[0]
    return {"model": c.model.name, "samples": samples, "cores": cores, "unknowns": c.num_unknowns,
            "devices": c.devices, "setup": setup_time / samples, "memory": memory / samples,
            "transient": elapsed, "steps": steps, "example_steps": example_steps,
            "iterations": float(np.mean(np.asarray(counted))),
            "samples_per_s": samples / (elapsed * example_steps / steps),
            "lockstep_vs_klujax": agree, **times}


def run_child(samples: int, cores: int, psp: bool, steps: int) -> dict:
    env = dict(os.environ, TAVRI_PARALLEL_THRESHOLD=str(2**31), OMP_NUM_THREADS="1",
               OPENBLAS_NUM_THREADS="1")
    env["XLA_FLAGS"] = (env.get("XLA_FLAGS", "") + " " + ONE_THREAD_XLA).strip()
    chosen = sorted(os.sched_getaffinity(0))[:cores]
    result = subprocess.run([sys.executable, __file__, "--child", str(samples), "--cores", str(cores),
                             "--pin", ",".join(map(str, chosen)), "--steps", str(steps)]
                            + (["--psp"] if psp else []), env=env, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(result.stderr[-3000:])
    return json.loads(result.stdout.strip().splitlines()[-1])


def table(rows) -> str:
    lines = ["| model | K | cores | samples/s | per sample-iteration | evaluation | assembly | solves "
             "(lockstep) | rest | whole / evaluation | klujax solves, same matrices | Newton it./step "
             "| set-up per sample | memory per sample |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        k = r["samples"]
        us = {key: r[key] / k * 1e6 for key in ("eval", "assembly", "solve", "klujax", "iteration")}
        rest = us["iteration"] - us["eval"] - us["assembly"] - us["solve"]
        lines.append(f"| {r['model']} | {k} | {r['cores']} | {r['samples_per_s']:.1f} | {us['iteration']:.1f} µs "
                     f"| {us['eval']:.1f} µs | {us['assembly']:.1f} µs | {us['solve']:.1f} µs | {rest:.1f} µs "
                     f"| {r['iteration'] / r['eval']:.2f} | {us['klujax']:.1f} µs | {r['iterations']:.2f} "
                     f"| {r['setup'] * 1e3:.2f} ms | {r['memory'] / 1024:.0f} KiB |")
    return "\n".join(lines)


def plot(rows, path: pathlib.Path) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6, 3.8))
    for cores in sorted({r["cores"] for r in rows}):
        mine = [r for r in rows if r["cores"] == cores]
        ax.loglog([r["samples"] for r in mine], [r["samples_per_s"] for r in mine], "o-",
                  label=f"{cores} core{'s' if cores > 1 else ''}")
    ax.set_xlabel("samples K")
    ax.set_ylabel("samples per second")
    ax.set_title(f"Monte Carlo of the 11-stage ring ({rows[0]['model']})")
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def write_report(rows, out: pathlib.Path, steps: int) -> None:
    """The table (Markdown), the rows (JSON) and the plot (PNG)."""
    out.with_suffix(".json").write_text(json.dumps(rows, indent=1) + "\n")
    plot(rows, out.with_suffix(".png"))
    load = os.getloadavg()
    out.write_text(
        "# Monte Carlo of the ring oscillator: cost per sample\n\n"
        f"Measured by `python benchmarks/monte_carlo.py` on {os.cpu_count()} cores (load average "
        f"{load[0]:.1f} / {load[1]:.1f} when it finished; other jobs shared the cores, so compare "
        "figures within a row). Per K samples of the 11-stage ring "
        "(`examples/monte_carlo.py`), per sample: the whole transient's samples per second "
        f"(the least of three {steps}-step runs, extrapolated to the example's length), one Newton "
        "iteration and its parts "
        "(each jitted alone over all samples, the least time inside a jitted loop), klujax's "
        "solves of the same matrices (a factorisation with pivot search each, mapped), Newton "
        "iterations per step (each step also evaluates once more for its closing Newton step), "
        "set-up time and resident memory. 1 core: one CPU device, everything single-threaded; "
        "2 cores: the samples split over two CPU devices with `jax.shard_map`, single-threaded "
        "each; on each device the samples at most 64 at a time (`corvel.jax.map_samples`).\n\n" + table(rows) + "\n\n![samples per second](monte_carlo_benchmark.png)\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, nargs="+", default=[1, 16, 64, 256, 1024])
    parser.add_argument("--cores", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--steps", type=int, default=40, help="time steps of the timed transient")
    parser.add_argument("--packaged", action="store_true", help="the packaged MOSFET even when PSP 103 is present")
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--pin", help=argparse.SUPPRESS)
    parser.add_argument("--psp", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--out", default=str(ROOT / "docs" / "monte_carlo_benchmark.md"))
    args = parser.parse_args()
    if args.child:
        os.sched_setaffinity(0, {int(c) for c in args.pin.split(",")})
        print(json.dumps(child(args.child, args.cores[0], args.psp, args.steps)))
        return
    from circuit import REAL_MOSFET
    psp = REAL_MOSFET.is_file() and not args.packaged
    rows = []
    for k in args.samples:
        for cores in args.cores:
            if k % cores:
                continue
            rows.append(run_child(k, cores, psp, args.steps))
            print(table(rows[-1:]).splitlines()[-1], flush=True)
    write_report(rows, pathlib.Path(args.out), args.steps)
    print(f"written to {args.out}")


if __name__ == "__main__":
    main()

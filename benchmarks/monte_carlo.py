"""Cost of the ring oscillator's Monte Carlo (examples/monte_carlo.py) per sample.

For K samples of the 11-stage ring (PSP 103 when present, else the packaged
MOSFET) as the example simulates them (`corvel.circuit.tran(...,
samples=Samples(...))`: every sample in one `jax.vmap`), in a child process
per configuration pinned to its cores (corvel's pool off, XLA
single-threaded; 2 cores: two children at once, each half the samples on its
own core, as `--processes 2` runs them), times at a point a few steps into
the transient, three programs jitted over all the child's samples, each doing
what the one before does and one part more, timed in turns in one run
(benchmarks/timing.py: least time of calls inside a jitted loop), each part
what its program adds to the one before, so the parts add up to the whole
Newton iteration:
  evaluation  one call for every sample's devices (the samples' batch under vmap),
  assembly    the circuit's evaluation (devices, planned sums into every
              sample's residual and Jacobian values, linear elements) and
              the Newton matrix, less the devices' call,
  solves      every sample's refactorisation and solve in lockstep and the
              update: the whole iteration less the other two;
a part that stays negative (smaller than the noise) leaves the split
unresolved. Then samples per second of the whole transient (the example's length
extrapolated from the least of three shorter runs), the set-up time and
the resident memory per sample. Writes docs/monte_carlo_benchmark.md,
.json and .png.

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
from timing import least_times, measure_split  # noqa: E402

ONE_THREAD_XLA = "--xla_cpu_multi_thread_eigen=false intra_op_parallelism_threads=1"


def resident() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def child(samples: int, psp: bool, steps: int) -> dict:
    import jax
    jax.config.update("jax_enable_x64", True)
    import jax.numpy as jnp
    import numpy as np

    import corvel.circuit as cc
    import monte_carlo as mc
    from corvel.circuit._compiled import checked_params, compiled, stepping_solve

    args = mc.parse(["--samples", str(samples), "--no-gradient"] + (["--psp"] if psp else []))
    example_steps = mc.simulated_steps(args)
    delvto, factuo = mc.draw(args)
    _, _, _, _, vdd, delay = mc.setup(psp)
    step = delay / args.steps_per_stage
    circuit, sampled = mc.mismatch(args, delvto, factuo)
    compiled(circuit)  # the nominal circuit (its pivot order for the samples), and the library loaded
    before, began = resident(), time.perf_counter()
    system, solve = compiled(circuit, "auto", sampled)
    # The solve of the transient's steps (their pivot order kept through the run).
    solve = stepping_solve(circuit, system, solve, "auto", sampled, step)
    groups = system.groups_for("tran")
    setup_time, memory = time.perf_counter() - began, resident() - before

    # A point a few steps into the transient, for every sample.
    r = cc.tran(circuit, step, 5 * step, step=step, method="euler", uic=True, samples=sampled)
    x, x_prev = r.x[:, -1], r.x[:, -2]
    params = checked_params(system, None)
    src, lin = system.dc_values(params), system.lin(params)
    a0 = 1.0 / step

    def over_samples(function):
        return jax.vmap(function, axis_size=samples)

    q_prev = jax.jit(over_samples(lambda x: system.evaluate(x, src, lin, kind="tran").charges))(x_prev)

    def devices(x, q_prev):
        volts = jnp.concatenate([x, jnp.zeros(1)])
        # One output of each group's call keeps the call: its other outputs come with it.
        return [jax.tree_util.tree_leaves(g.batch.evaluate(volts[g.slots], compact=True))[0] for g in groups]

    def equations(x, q_prev):
        ev = system.evaluate(x, src, lin, kind="tran")
        return ev.currents + a0 * (ev.charges - q_prev), ev.conductances + a0 * ev.capacitances

    iteration = over_samples(lambda x, q: x - solve(*reversed(equations(x, q))))
    split = measure_split([over_samples(devices), over_samples(equations), iteration], x, q_prev)
    times = {"eval": split.cumulative[0], "circuit": split.cumulative[1], "iteration": split.whole,
             **dict(zip(("assembly", "solve"), split.parts[1:] if split.parts else (None, None)))}
    # The whole transient, `steps` long, and its Newton iterations.
    run = jax.jit(lambda: cc.tran(circuit, step, steps * step, step=step, method="euler", uic=True,
                                  samples=sampled))
    out = jax.block_until_ready(run())
    elapsed = least_times([run], [()], repeats=3, min_time=0.0)[0]
    iterations = float(np.mean(np.asarray(out.extra["iterations"]))) / steps
    return {"model": system.groups[0].model.name, "samples": samples, "unknowns": system.size,
            "devices": sum(len(g.names) for g in groups), "setup": setup_time / samples,
            "memory": memory / samples, "transient": elapsed, "steps": steps,
            "example_steps": example_steps, "iterations": iterations,
            "samples_per_s": samples / (elapsed * example_steps / steps), **times}


def run_child(samples: int, cores: int, psp: bool, steps: int) -> dict:
    """The figures of K samples on `cores` cores: a child per core, each
    pinned to its core with K / cores of the samples, all at once; their
    calls overlap, so the time for all K samples is the slowest child's: the
    transient's, and the iteration's with its parts from the child whose
    whole iteration is slowest, so that they still add up."""
    env = dict(os.environ, TAVRI_PARALLEL_THRESHOLD=str(2**31), OMP_NUM_THREADS="1",
               OPENBLAS_NUM_THREADS="1", JAX_PLATFORMS="cpu")
    env["XLA_FLAGS"] = (env.get("XLA_FLAGS", "") + " " + ONE_THREAD_XLA).strip()
    chosen = sorted(os.sched_getaffinity(0))[:cores]
    children = [subprocess.Popen([sys.executable, __file__, "--child", str(samples // cores), "--pin", str(core),
                                  "--steps", str(steps)] + (["--psp"] if psp else []),
                                 env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for core in chosen]
    rows = []
    for process in children:
        out, err = process.communicate()
        if process.returncode != 0:
            raise RuntimeError(err[-3000:])
        rows.append(json.loads(out.strip().splitlines()[-1]))
    row = dict(rows[0], samples=samples, cores=cores, samples_per_s=sum(r["samples_per_s"] for r in rows))
    slowest = max(rows, key=lambda r: r["iteration"])
    row.update({key: slowest[key] for key in ("eval", "circuit", "assembly", "solve", "iteration")})
    row["transient"] = max(r["transient"] for r in rows)
    for key in ("setup", "memory", "iterations"):
        row[key] = sum(r[key] for r in rows) / len(rows)
    return row


def table(rows) -> str:
    lines = ["| model | K | cores | samples/s | per sample-iteration | evaluation | assembly | solves "
             "(lockstep) | whole / evaluation | Newton it./step "
             "| set-up per sample | memory per sample |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        k = r["samples"]
        parts = " | ".join("unresolved" if r[key] is None else f"{r[key] / k * 1e6:.1f} µs"
                           for key in ("assembly", "solve"))
        lines.append(f"| {r['model']} | {k} | {r['cores']} | {r['samples_per_s']:.1f} "
                     f"| {r['iteration'] / k * 1e6:.1f} µs | {r['eval'] / k * 1e6:.1f} µs | {parts} "
                     f"| {r['iteration'] / r['eval']:.2f} | {r['iterations']:.2f} "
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
        "(`examples/monte_carlo.py`: `corvel.circuit.tran` of `Samples`, every sample in one `jax.vmap`), "
        "per sample: the whole transient's samples per second "
        f"(the least of three {steps}-step runs, extrapolated to the example's length), one Newton "
        "iteration and its parts (three programs jitted over all samples, evaluation; evaluation "
        "and assembly; the whole iteration, timed in turns in one run, each the least time inside "
        "a jitted loop; each part what its program adds to the one before, so the parts add up to "
        "the whole; \"unresolved\" where one stays negative, smaller than the noise), Newton "
        "iterations per step, set-up time (the samples' devices and pivot order) and resident memory. "
        "1 core: one process, everything single-threaded; 2 cores: two processes at once, each pinned "
        "to its core with half the samples (as `--processes 2` runs them), the iteration and its parts "
        "the slower one's.\n\n" + table(rows) + "\n\n![samples per second](monte_carlo_benchmark.png)\n")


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
        print(json.dumps(child(args.child, args.psp, args.steps)))
        return
    from monte_carlo import REAL_MOSFET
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

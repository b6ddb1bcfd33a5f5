"""Cost of a Newton iteration of the ring-oscillator example on corvel.circuit,
in device evaluations.

For 11, 101 and 1,001 stages, at a point a few steps into the example's
fixed-step (backward Euler) transient, times as jitted functions on the
same data:
  device evaluation   one custom call for all transistors (terminal
                      voltages gathered from the unknowns),
  whole iteration     one backward-Euler Newton iteration as corvel.circuit
                      makes it (evaluation, assembly, factor + solve),
                      split into those parts: the evaluation, then the
                      evaluation with the assembly, then the whole, timed
                      in turns, each part what its program adds to the one
                      before (benchmarks/timing.py), so the parts add up,
  fixed-step run      the example's whole transient (`corvel.circuit.tran`
                      with a fixed step: Newton loops, closing steps, step
                      bookkeeping) divided by its Newton iterations;
and, from 1,000 unknowns, KLU's own refactorisation and solve of the same
matrix called directly, without JAX. Each cost is reported as a multiple of
the device evaluation measured in the same run. The previous example code
(the hand-written solver the examples shared before corvel.circuit, kept as
benchmarks/baseline_circuit.py) runs the same ring in the same process: its
device evaluation and whole iteration are timed beside the new ones, and the
ratio of the two whole iterations, timed in turns, is reported.
With the packaged MOSFET and, with --psp, the real PSP 103 library when it is
present. Each configuration runs in a child process, once pinned to one core
with one thread everywhere (corvel's pool off, XLA single-threaded), once
on two cores with the defaults and once on two cores with XLA
single-threaded (corvel's pool still on both). Writes docs/ring_oscillator_benchmark.md and
the bars of docs/ring_oscillator_benchmark.png.

Run it with:  python benchmarks/ring_oscillator.py [--stages 11 101 1001] [--psp]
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
from timing import in_turns, jitted_loop, least_times, measure, measure_split  # noqa: E402

ONE_THREAD_XLA = "--xla_cpu_multi_thread_eigen=false intra_op_parallelism_threads=1"

def klu_alone(pattern, values, rhs, repeats=7, min_time=0.1):
    """KLU's own refactorisation and solve of the same matrix, called directly
    (ctypes, no JAX, no klujax conversion of the pattern; a microsecond of
    Python per call, so only for large matrices): what any host of KLU
    pays with KLU's default options. The kept factorisation
    is KLU's factorisation of this matrix, as `Circuit.keep_pivots` keeps
    one. None where klujax's extension does not export KLU's functions."""
    import ctypes

    import klujax_cpp
    import numpy as np

    try:
        klu = ctypes.CDLL(klujax_cpp.__file__)
        functions = [klu.klu_defaults, klu.klu_analyze, klu.klu_factor, klu.klu_refactor, klu.klu_solve,
                     klu.klu_free_symbolic, klu.klu_free_numeric]
    except (OSError, AttributeError):
        return None
    for f in functions:
        f.restype = ctypes.c_int
    klu.klu_analyze.restype = klu.klu_factor.restype = ctypes.c_void_p
    n = pattern.num_unknowns
    order = np.lexsort((pattern.rows, pattern.cols))  # compressed columns
    Ap = np.concatenate([[0], np.cumsum(np.bincount(pattern.cols, minlength=n))]).astype(np.int32)
    Ai, Ax = pattern.rows[order].astype(np.int32), np.asarray(values, dtype=np.float64)[order].copy()
    b, x = np.asarray(rhs, dtype=np.float64), np.empty(n)
    common = ctypes.create_string_buffer(4096)  # klu_common is a few hundred bytes
    Ap_, Ai_, Ax_, x_ = (a.ctypes.data_as(ctypes.c_void_p) for a in (Ap, Ai, Ax, x))
    klu.klu_defaults(common)
    symbolic = ctypes.c_void_p(klu.klu_analyze(n, Ap_, Ai_, common))
    numeric = ctypes.c_void_p(klu.klu_factor(Ap_, Ai_, Ax_, symbolic, common) if symbolic else None)

    def once():
        ok = klu.klu_refactor(Ap_, Ai_, Ax_, symbolic, numeric, common)
        x[:] = b
        return ok and klu.klu_solve(symbolic, numeric, n, 1, x_, common)

    try:  # KLU's free functions accept null pointers
        if not numeric or not once():
            return None
        began, calls = time.perf_counter(), 0
        while time.perf_counter() - began < min_time:
            once()
            calls += 1
        return in_turns([once], repeats, per_call=calls).best[0]
    finally:
        klu.klu_free_numeric(ctypes.byref(numeric), common)
        klu.klu_free_symbolic(ctypes.byref(symbolic), common)


def child(stages: int, psp: bool) -> dict:
    sys.path.insert(0, str(ROOT / "examples"))
    import types

    import jax
    import jax.numpy as jnp

    import ring_oscillator as ro
    from corvel.circuit._compiled import checked_params, compiled, stepping_solve

    supply = 1.2 if psp else 1.8
    step = (ro.PSP_STAGE_DELAY if psp else ro.STAGE_DELAY) / 8
    c = ro.ring(stages, psp, supply)
    system, solve = compiled(c)
    # The solve of the transient's steps (a pivot order kept through the run).
    solve = stepping_solve(c, system, solve, "auto", None, step)
    params = checked_params(system, {"vdd": supply})
    lin, src = system.lin(params), system.dc_values(params)
    # A point in the middle of a transient: a few steps from the start.
    r = ro.transient(c, step, 6, {"vdd": supply})
    x, x_prev = r.x[-1], r.x[-2]
    q_prev = system.evaluate(x_prev, src, lin, kind="tran").charges
    (group,) = system.groups_for("tran")

    def evaluation(x):
        return group.batch.evaluate(jnp.concatenate([x, jnp.zeros(1)])[group.slots], compact=True)

    def assembled(x):  # the Newton matrix and residual of backward Euler
        ev = system.evaluate(x, src, lin, kind="tran")
        return ev.conductances + ev.capacitances / step, ev.currents + (ev.charges - q_prev) / step

    def iteration(x):  # one backward-Euler Newton iteration, as the fixed-step transient makes it
        return x - solve(*assembled(x))

    split = measure_split([evaluation, assembled, iteration], x, reads=["first", "all", "all"])

    # The example's whole fixed-step run (closing steps, step bookkeeping
    # and all), per Newton iteration.
    steps = 40
    run = jax.jit(lambda vdd: ro.transient(c, step, steps, {"vdd": vdd}))
    iterations = int(run(jnp.asarray(supply)).extra["iterations"])
    previous, (previous_iteration, previous_x), (previous_run, previous_x0, previous_iterations) = baseline(
        stages, psp, supply, step)
    # The two fixed-step runs of 40 steps in turns, each per its own Newton
    # iterations (their convergence tests differ).
    whole_run, previous_whole_run = least_times([run, previous_run], [(jnp.asarray(supply),), (previous_x0,)],
                                                repeats=5)
    ev = system.evaluate(x, src, lin, kind="tran")
    new_time, previous_time = least_times([jitted_loop(iteration, 20), jitted_loop(previous_iteration, 20)],
                                          [(x,), (previous_x,)], repeats=15)
    versus = new_time / previous_time
    pattern = types.SimpleNamespace(num_unknowns=system.size, rows=system.rows, cols=system.cols)
    return {
        "model": group.model.name, "stages": stages, "devices": len(c.devices), "unknowns": system.size,
        "solver": type(solve.__self__).__name__.replace("Solver", ""), "nonzeros": system.nnz,
        "eval": split.cumulative[0], "iteration": split.whole,
        **dict(zip(("assembly", "solve"), split.parts[1:] if split.parts else (None, None))),
        "transient": whole_run / iterations, "steps": steps, "iterations": iterations,
        "baseline_transient": previous_whole_run / previous_iterations,
        # Below a thousand unknowns the Python calls would cost more than KLU.
        "klu_alone": klu_alone(pattern, ev.conductances + ev.capacitances / step, -ev.currents)
        if system.size >= 1000 else None,
        **previous,
        # The two whole iterations taken in turns in one loop of samples:
        # the ratio the load disturbs least.
        "versus": versus,
    }


def baseline(stages: int, psp: bool, supply: float, step: float) -> dict:
    """The previous example code's device evaluation and whole Newton
    iteration (KLU refactorised with pivots kept, as its examples ran it) on
    the same ring, at a point a few steps into its own backward-Euler
    transient, timed in this process beside corvel.circuit's."""
    import jax
    import jax.numpy as jnp

    import baseline_circuit as cir
    import inverter

    terminals, cards = [], []
    for k in range(stages):
        out, inp = f"n{k}", f"n{(k - 1) % stages}"
        terminals += [(out, inp, "0", "0"), (out, inp, "vdd", "vdd")]
        cards += [inverter.PSP_NMOS, inverter.PSP_PMOS] if psp else [inverter.NMOS, inverter.PMOS]
    options = {"version": 3, "gmin": 1e-12} if psp else {}
    c = cir.Circuit(cir.REAL_MOSFET if psp else cir.PACKAGED_MOSFET, terminals, cards, sources=["vdd"],
                    **options)
    vdd = jnp.asarray([supply])
    x0 = jnp.zeros(c.num_unknowns).at[c.index([f"n{k}" for k in range(0, stages, 2)])].set(supply)
    c.keep_pivots(x0, vdd, step)
    xs, _ = jax.jit(lambda x: cir.transient(c, x, vdd, step, 5))(x0)
    x, q_prev = xs[-1], c.evaluate(xs[-2], vdd).charges

    def iteration(x):
        r, matrix = cir.backward_euler(c, c.evaluate(x, vdd), q_prev, step)
        return x - c.solve_linear(matrix, r, refactor=True)

    run = jax.jit(lambda x0: cir.transient(c, x0, vdd, step, 40))
    iterations = int(jnp.sum(run(x0)[1]))
    return {"baseline_eval": measure(c.device_outputs, c.device_voltages(x, vdd), read="first"),
            "baseline_iteration": measure(iteration, x)}, (iteration, x), (run, x0, iterations)


def run_child(stages: int, threads: int, psp: bool, xla_one_thread: bool = False) -> dict:
    """One configuration in a child process on `threads` cores: with one,
    everything single-threaded; with two, corvel's pool on both and XLA's
    own thread pool on both too, or (`xla_one_thread`) off."""
    env = dict(os.environ)
    if threads == 1:
        env["TAVRI_PARALLEL_THRESHOLD"] = str(2**31)
        env["OMP_NUM_THREADS"] = "1"
        env["OPENBLAS_NUM_THREADS"] = "1"
    if threads == 1 or xla_one_thread:
        env["XLA_FLAGS"] = (env.get("XLA_FLAGS", "") + " " + ONE_THREAD_XLA).strip()
    cores = sorted(os.sched_getaffinity(0))[:threads]
    result = subprocess.run(
        [sys.executable, __file__, "--child", str(stages), "--cores", ",".join(map(str, cores))]
        + (["--psp"] if psp else []),
        env=env, capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise RuntimeError(result.stderr[-3000:])
    data = json.loads(result.stdout.strip().splitlines()[-1])
    data["threads"] = len(cores)
    data["xla_one_thread"] = threads > 1 and xla_one_thread
    return data


def threads_label(r) -> str:
    return f"{r['threads']} (XLA 1)" if r.get("xla_one_thread") else str(r["threads"])


def table(rows) -> str:
    lines = ["| model | stages | unknowns | nonzeros | solver | threads | device evaluation | assembly "
             "| factor + solve | whole iteration "
             "| whole / evaluation | previous code's whole / evaluation | new / previous "
             "| fixed-step run, per iteration | run / evaluation | previous code's run, per iteration "
             "| runs new / previous | KLU alone |",
             "|---|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        parts = " | ".join("unresolved" if r[key] is None else f"{r[key] * 1e6:.1f} µs"
                           for key in ("assembly", "solve"))
        klu = f"{r['klu_alone'] * 1e6:.1f} µs" if r.get("klu_alone") is not None else ""
        new = r["iteration"] / r["eval"]
        old = r["baseline_iteration"] / r["baseline_eval"]
        versus = f"| {old:.2f} | {r['versus']:.2f} "
        runs = (f"{r['baseline_transient'] * 1e6:.1f} µs | {r['transient'] / r['baseline_transient']:.2f}"
                if r.get("baseline_transient") else " | ")
        lines.append(f"| {r['model']} | {r['stages']} | {r['unknowns']} | {r['nonzeros']} | {r['solver']} "
                     f"| {threads_label(r)} | {r['eval'] * 1e6:.1f} µs | {parts} | {r['iteration'] * 1e6:.1f} µs "
                     f"| {new:.2f} {versus}| {r['transient'] * 1e6:.1f} µs "
                     f"| {r['transient'] / r['eval']:.2f} | {runs} | {klu} |")
    return "\n".join(lines)


def plot(rows, path: pathlib.Path) -> None:
    """Bars of each configuration's Newton iteration and of its fixed-step
    run per iteration, as multiples of its device evaluation, one panel per model."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    models = list(dict.fromkeys(r["model"] for r in rows))
    fig, axes = plt.subplots(1, len(models), figsize=(5.5 * len(models), 4), squeeze=False)
    for ax, model in zip(axes[0], models):
        mine = [r for r in rows if r["model"] == model]
        labels = [f"{r['stages']} st.\n{r['threads']} thr." + ("\nXLA 1" if r.get("xla_one_thread") else "")
                  for r in mine]
        k = list(range(len(mine)))
        ax.bar([i - 0.2 for i in k], [r["iteration"] / r["eval"] for r in mine], width=0.4,
               color="tab:blue", label="one Newton iteration")
        ax.bar([i + 0.2 for i in k], [r["transient"] / r["eval"] for r in mine], width=0.4,
               color="tab:orange", label="fixed-step run, per iteration")
        ax.axhline(2.5, color="tab:red", ls="--", lw=1, label="2.5 × evaluation")
        ax.set_xticks(k, labels)
        ax.set_title(model)
        ax.set_ylabel("time / device evaluation")
        ax.tick_params(axis="x", labelsize=8)
    axes[0][0].legend(fontsize=8, loc="upper left")
    fig.suptitle("The ring oscillator's Newton iterations on corvel.circuit, in device evaluations")
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stages", type=int, nargs="+", default=[11, 101, 1001])
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--cores", help=argparse.SUPPRESS)
    parser.add_argument("--psp", action="store_true",
                        help="also run the real PSP 103 library (OSDI 0.3) when present, at --psp-stages")
    parser.add_argument("--psp-stages", type=int, nargs="+", default=[11, 101, 1001])
    parser.add_argument("--out", default=str(ROOT / "docs" / "ring_oscillator_benchmark.md"))
    args = parser.parse_args()
    if args.child:
        os.sched_setaffinity(0, {int(c) for c in args.cores.split(",")})
        print(json.dumps(child(args.child, args.psp)))
        return
    runs = [(stages, False) for stages in args.stages]
    if args.psp:
        sys.path.insert(0, str(ROOT / "examples"))
        from shared_models import REAL_MOSFET
        if REAL_MOSFET.is_file():
            runs += [(stages, True) for stages in args.psp_stages]
    rows = []
    for stages, psp in runs:
        for threads, xla_one_thread in ((1, False), (2, False), (2, True)):
            rows.append(run_child(stages, threads, psp, xla_one_thread))
            print(table(rows[-1:]).splitlines()[-1], flush=True)
    write_report(rows, pathlib.Path(args.out))
    print(f"written to {args.out}")


def write_report(rows, out: pathlib.Path) -> None:
    """The table (Markdown), the rows (JSON) and the bars (PNG)."""
    load = os.getloadavg()[0]
    # The command as run, less where it wrote.
    argv = sys.argv[1:]
    command = " ".join(a for i, a in enumerate(argv)
                       if not a.startswith("--out") and (i == 0 or argv[i - 1] != "--out"))
    command = f" {command}" if command else ""
    out.with_suffix(".json").write_text(json.dumps(rows, indent=1) + "\n")
    plot(rows, out.with_suffix(".png"))
    out.write_text(
        "# Ring oscillator: cost of one Newton iteration\n\n"
        f"Measured by `python benchmarks/ring_oscillator.py{command}` on a machine with "
        f"{os.cpu_count()} cores (load average {load:.1f} when it finished: other jobs shared "
        "the cores, so compare figures within a row rather than across rows or runs).\n\n"
        "A Newton iteration of the ring-oscillator example (`examples/ring_oscillator.py` on "
        "`corvel.circuit`, 2 transistors per stage; the packaged MOSFET collapses its drain and "
        "source resistances, so one unknown per stage; PSP 103 keeps its internal and NQS "
        "nodes), at a point a few steps into its fixed-step (backward Euler) transient. The "
        "device evaluation (the one compact custom call for all transistors), the evaluation "
        "with the assembly into the MNA matrix, and one whole Newton iteration (evaluation, "
        "assembly, factor + solve) are timed in turns in one run, each as the least, over 7 "
        "samples or more, of loops of 20 calls inside one jitted "
        "`fori_loop` (no dispatch cost; inputs moved by a negligible amount that depends on "
        "the previous call, so XLA can neither hoist nor merge the calls; that harness "
        "subtracted). The assembly and the factor + solve are what each program adds to the "
        "one before, so evaluation, assembly and factor + solve add up to the whole; where one "
        "of them stays negative (smaller than the noise) after 21 samples, the table says "
        "\"unresolved\". The fixed-step run is the example's whole `corvel.circuit.tran` over "
        "40 steps (Newton loops, the differentiable closing step of every point, step "
        "bookkeeping), its least time over 5 runs divided by its Newton iterations.\n\n"
        "Costs are multiples of the device evaluation of the same run. The previous example "
        "code (the solver the examples shared before `corvel.circuit`, kept as "
        "`benchmarks/baseline_circuit.py`: node voltages only, KLU refactorised with kept pivots) "
        "runs the same ring in the same process, at a point a few steps into its own transient; "
        "its whole iteration in its own evaluations stands beside the new one, with the ratio "
        "of the two whole iterations' times (new / previous), those two timed in turns with each other "
        "over 15 samples, so that the load falls on both alike; its fixed-step run of 40 steps "
        "(the same time step, its own Newton tolerance) is timed in turns with the new one, each "
        "divided by its own Newton iterations, and their ratio given (runs new / previous). KLU alone: "
        "its own refactorisation and solve of the same matrix called directly, without JAX "
        "(from 1,000 unknowns).\n\n"
        "1 thread: the process pinned to one core, corvel's pool off "
        "(`TAVRI_PARALLEL_THRESHOLD` above the device count) and XLA single-threaded "
        f"(`XLA_FLAGS={ONE_THREAD_XLA}`). 2 threads: two cores, defaults. 2 (XLA 1): two "
        "cores, corvel's pool on both, XLA single-threaded (the same `XLA_FLAGS`).\n\n"
        + table(rows) + "\n\n![bars](ring_oscillator_benchmark.png)\n")


if __name__ == "__main__":
    main()

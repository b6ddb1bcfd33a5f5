"""Cost of one Newton iteration of a ring-oscillator transient on corvel.

For 11, 101 and 1,001 stages, times the three parts of a backward-Euler
Newton iteration, each as its own jitted function on the same data, and the
whole iteration as one jitted function:
  device evaluation  one custom call for all transistors (the examples' path),
  assembly           segment sums into the residual and the Jacobian (dense or BCOO),
  factor + solve     dense LU, or KLU (klujax) inside XLA for the BCOO matrix,
  rest               the whole iteration less the three parts;
and, beside them, KLU's own refactorisation and solve of the same matrix
called directly, without JAX.
With the packaged MOSFET and, with --psp, the real PSP 103 library when it is
present. Each configuration runs in a child process, once pinned to one core
with one thread everywhere (corvel's pool off, XLA single-threaded), once
on two cores with the defaults and once on two cores with XLA
single-threaded (corvel's pool still on both). Writes docs/ring_oscillator_benchmark.md and
the stacked bars of docs/ring_oscillator_benchmark.png.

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
from timing import in_turns, measure  # noqa: E402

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
    import jax
    import jax.numpy as jnp
    import numpy as np

    import circuit as cir
    import inverter
    import ring_oscillator as ro

    if psp:
        c = ro.ring(cir.REAL_MOSFET, stages, inverter.PSP_NMOS, inverter.PSP_PMOS, version=3, gmin=1e-12)
        supply, step = 1.2, ro.PSP_STAGE_DELAY / 8
    else:
        c = ro.ring(cir.PACKAGED_MOSFET, stages, inverter.NMOS, inverter.PMOS)
        supply, step = 1.8, ro.STAGE_DELAY / 8
    vdd = jnp.asarray([supply])
    # A point in the middle of a transient: a few steps from the start.
    x0 = ro.start(c, stages, supply)
    c.keep_pivots(x0, vdd, step)  # as the example does before it traces
    xs, _ = jax.jit(lambda x: cir.transient(c, x, vdd, step, 5))(x0)
    x = xs[-1]
    q_prev = c.evaluate(xs[-2], vdd).charges

    volts = c.device_voltages(x, vdd)
    outputs = c.device_outputs(volts)

    def assemble(x, outputs):  # the matrix's values, not its (constant) indices
        residual, matrix = cir.backward_euler(c, c.assemble(outputs, x, vdd), q_prev, step)
        return residual, c.matrix_values(matrix) if c.sparse else matrix.reshape(-1)

    residual, values = jax.jit(assemble)(x, outputs)

    def solve(rhs, values):  # the Newton iterations' solve
        return c.solve_linear(c.matrix(values), rhs, refactor=True)

    # The other solver on the same matrix, where a dense one still fits.
    other = None
    if c.num_unknowns <= 1100:
        dense = c.matrix(values).todense() if c.sparse else c.matrix(values)
        if c.sparse:
            other = measure(lambda b, m: jnp.linalg.solve(m, b), -residual, dense)
        else:
            pattern_values = jnp.asarray(np.asarray(dense)[c.pattern.rows, c.pattern.cols])
            klu = cir.KluSolver(c.pattern)
            other = measure(lambda b, v: klu.refactor_solve(v, b), -residual, pattern_values)

    def iteration(x):
        r, matrix = cir.backward_euler(c, c.evaluate(x, vdd), q_prev, step)
        return x - c.solve_linear(matrix, r, refactor=True)

    return {
        "model": c.model.name, "stages": stages, "devices": c.devices, "unknowns": c.num_unknowns,
        "matrix": "BCOO" if c.sparse else "dense", "nonzeros": c.pattern.nnz,
        "eval": measure(c.device_outputs, volts, read="first"),
        "assembly": measure(assemble, x, outputs),
        "solve": measure(solve, -residual, values),
        "iteration": measure(iteration, x),
        "other_solve": other,
        # Below a thousand unknowns the Python calls would cost more than KLU.
        "klu_alone": klu_alone(c.pattern, values, -residual) if c.sparse and c.num_unknowns >= 1000 else None,
        # KLU with a fresh factorisation (pivot search), as in the differentiable last step
        "factor_solve": measure(lambda b, v: c.solve_linear(c.matrix(v), b), -residual, values)
        if c.sparse else None,
    }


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
             "| factor + solve | rest | whole iteration | whole / evaluation | assembly / evaluation "
             "| other solvers, same matrix |",
             "|---|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        us = {k: r[k] * 1e6 for k in ("eval", "assembly", "solve", "iteration")}
        rest = us["iteration"] - us["eval"] - us["assembly"] - us["solve"]
        solver = "KLU refactor" if r["matrix"] == "BCOO" else "dense LU"
        others = []
        if r.get("klu_alone") is not None:
            others.append(f"KLU alone {r['klu_alone'] * 1e6:.1f} µs")
        if r.get("factor_solve") is not None:
            others.append(f"KLU factor {r['factor_solve'] * 1e6:.1f} µs")
        if r.get("other_solve") is not None:
            others.append(f"{'dense LU' if r['matrix'] == 'BCOO' else 'KLU refactor'} {r['other_solve'] * 1e6:.1f} µs")
        other = ", ".join(others)
        lines.append(f"| {r['model']} | {r['stages']} | {r['unknowns']} | {r['nonzeros']} | {solver} "
                     f"| {threads_label(r)} | {us['eval']:.1f} µs | {us['assembly']:.1f} µs | {us['solve']:.1f} µs "
                     f"| {rest:.1f} µs | {us['iteration']:.1f} µs | {r['iteration'] / r['eval']:.2f} "
                     f"| {r['assembly'] / r['eval']:.2f} | {other} |")
    return "\n".join(lines)


def plot(rows, path: pathlib.Path) -> None:
    """Stacked bars of each configuration's iteration, as multiples of its
    device evaluation, one panel per model."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    models = list(dict.fromkeys(r["model"] for r in rows))
    fig, axes = plt.subplots(1, len(models), figsize=(5.5 * len(models), 4), squeeze=False)
    parts = (("eval", "device evaluation", "tab:blue"), ("assembly", "assembly", "tab:orange"),
             ("solve", "factor + solve", "tab:green"), ("rest", "rest", "tab:gray"))
    for ax, model in zip(axes[0], models):
        mine = [r for r in rows if r["model"] == model]
        labels = [f"{r['stages']} st.\n{r['threads']} thr." + ("\nXLA 1" if r.get("xla_one_thread") else "")
                  for r in mine]
        bottom = [0.0] * len(mine)
        for key, name, color in parts:
            if key == "rest":
                heights = [max(0.0, r["iteration"] - r["eval"] - r["assembly"] - r["solve"]) / r["eval"]
                           for r in mine]
            else:
                heights = [r[key] / r["eval"] for r in mine]
            ax.bar(labels, heights, bottom=bottom, color=color, label=name)
            bottom = [b + h for b, h in zip(bottom, heights)]
        for k, r in enumerate(mine):  # the measured whole iteration
            ax.plot([k - 0.4, k + 0.4], [r["iteration"] / r["eval"]] * 2, color="black", lw=1.5)
        ax.axhline(2.5, color="tab:red", ls="--", lw=1, label="2.5 × evaluation")
        ax.set_title(model)
        ax.set_ylabel("time / device evaluation")
        ax.tick_params(axis="x", labelsize=8)
    axes[0][0].legend(fontsize=8, loc="upper left")
    fig.suptitle("One Newton iteration of the ring oscillator, split (black line: the whole iteration)")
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
        from circuit import REAL_MOSFET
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
    """The table (Markdown), the rows (JSON) and the stacked bars (PNG)."""
    load = os.getloadavg()[0]
    out.with_suffix(".json").write_text(json.dumps(rows, indent=1) + "\n")
    plot(rows, out.with_suffix(".png"))
    out.write_text(
        "# Ring oscillator: cost of one Newton iteration\n\n"
        "Measured by `python benchmarks/ring_oscillator.py --psp` on a machine with "
        f"{os.cpu_count()} cores (load average {load:.1f} when it finished: other jobs shared "
        "the cores, so compare figures within a row rather than across rows or runs).\n\n"
        "One backward-Euler Newton iteration of the ring-oscillator example "
        "(`examples/ring_oscillator.py`, 2 transistors per stage; the packaged MOSFET "
        "collapses its drain and source resistances, so one unknown per stage; PSP 103 "
        "keeps its internal and NQS nodes), at a point a few steps into the transient. "
        "Each part is jitted on its own and timed as the least, over 7 samples, of loops "
        "of 20 calls inside one jitted `fori_loop` (no dispatch cost, as inside the "
        "transient's `lax.scan`; on shared cores the least sample is the least disturbed). "
        "Each call's inputs move by a negligible amount that depends on the previous call, "
        "so that XLA can neither hoist nor merge the calls, and every output is read; that "
        "harness (moving and reading the inputs, timed alike with an identity) is subtracted, "
        "which matters for the assembly and the solve of large circuits (megabytes of "
        "inputs) and leaves a part at 0 where it is below the harness's noise:\n\n"
        "- device evaluation: the one compact custom call for all transistors "
        "(currents, charges and the Jacobian values in the model's entry order);\n"
        "- assembly: the planned sums (`corvel.jax.SystemAssembly`, indices from "
        "`corvel.jax.stamping_maps`) of those values into the residual vector and the "
        "Jacobian values (a BCOO matrix), plus forming "
        "C/h + G and the backward-Euler residual;\n"
        "- factor + solve: KLU "
        "inside XLA (klujax), refactorising with the pivot order kept from the circuit's "
        "matrix at the start (`Circuit.keep_pivots`), as every Newton step does;\n"
        "- rest: the whole iteration less the three parts (negative when XLA does "
        "the parts together faster than apart);\n"
        "- whole iteration: all of it as one jitted function.\n\n"
        "The last column times the other solvers on the same matrix: KLU alone (its own "
        "refactorisation and solve called directly, without JAX or klujax: what any host "
        "of KLU pays at least; from 1,000 unknowns, since the Python calls around it cost "
        "about a microsecond), KLU with a fresh "
        "factorisation (pivot search, as the cotangents of each solve's closing step do), "
        "and dense LU or KLU where the other one fits.\n\n"
        "1 thread: the process pinned to one core, corvel's pool off "
        "(`TAVRI_PARALLEL_THRESHOLD` above the device count) and XLA single-threaded "
        f"(`XLA_FLAGS={ONE_THREAD_XLA}`). 2 threads: two cores, defaults. 2 (XLA 1): two "
        "cores, corvel's pool on both, XLA single-threaded (the same `XLA_FLAGS`).\n\n"
        + table(rows) + "\n\n![stacked bars](ring_oscillator_benchmark.png)\n")


if __name__ == "__main__":
    main()

"""The benchmark suite: one command, not part of the tests.

    python benchmarks/run.py [--quick]

Builds the C benchmark (build/bench), runs it on the diode test model, the
heavy MOSFET test model and, when present, the real PSP 103 library in
../shared/models, then times the jitted JAX calls of the handle handlers
(dense and compact, 1 thread and the pool) in this process. Writes
docs/benchmarks.md (ns/device, ratio to the floor, minor page faults per
device) and docs/throughput.png (devices per second against batch size).
Only ratios measured side by side in one run mean anything on a shared machine.
"""

import argparse
import csv
import io
import os
import pathlib
import resource
import subprocess
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"
REAL = ROOT.parent.parent / "shared" / "models" / "psp103_nqs.osdi"
if not REAL.exists():
    REAL = pathlib.Path("/work/shared/models/psp103_nqs.osdi")
SERIAL, POOL = "18446744073709551615", "0"


def build():
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja", "-DCORVEL_BUILD_BENCHMARKS=ON",
                    "-DCORVEL_BUILD_PYTHON=OFF", "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD), "-j2", "--target", "bench_eval"], check=True,
                   stdout=subprocess.DEVNULL)


def models(quick):
    small = [1, 10, 100, 1000, 2000, 4096, 20000] + ([] if quick else [100000])
    heavy = [1, 10, 100, 1000, 2000, 4096] + ([] if quick else [20000])
    out = [("diode", BUILD / "test_models" / "libdiode.so", 4, small),
           ("mosfet", BUILD / "test_models" / "libmosfet.so", 4, heavy)]
    if REAL.exists():
        out.append(("psp103", REAL, 3, [1, 10, 100, 1000, 2000, 4096]))
    return [m for m in out if pathlib.Path(m[1]).exists()]


def run_c(name, path, version, sizes):
    text = subprocess.run([str(BUILD / "benchmarks" / "bench_eval"), str(path), str(version)] +
                          [str(s) for s in sizes], check=True, capture_output=True, text=True).stdout
    return [(name, int(r[1]), r[2], float(r[3]), float(r[4])) for r in csv.reader(io.StringIO(text))]


def run_jax(name, path, version, sizes):
    import jax
    import jax.numpy as jnp
    jax.config.update("jax_enable_x64", True)
    import corvel

    meta = corvel.load_osdi_library(str(path), version=version)
    assert meta.success, corvel.get_last_error()
    n = meta.num_nodes
    jr, jc = len(corvel.get_resist_jac_pairs(meta.model_id)), len(corvel.get_react_jac_pairs(meta.model_id))
    for target, capsule in (("bench_dense", corvel.batched_osdi_eval_handle),
                            ("bench_compact", corvel.batched_osdi_eval_handle_compact)):
        jax.ffi.register_ffi_target(target, capsule(), platform="cpu")
    rows = []
    for d in sizes:
        params = np.full((d, meta.num_params), np.nan)
        handle = corvel.osdi_setup_batch(meta.model_id, d, meta.num_params, params.ctypes.data)
        f64 = jnp.float64
        dense = [jax.ShapeDtypeStruct(s, f64) for s in [(d, n), (d, n, n), (d, n), (d, n, n), (d, 0)]]
        compact = [jax.ShapeDtypeStruct(s, f64) for s in [(d, n), (d, jr), (d, n), (d, jc), (d, 0)]]
        compact.append(jax.ShapeDtypeStruct((d,), jnp.uint32))
        hid = jnp.asarray([handle], dtype=jnp.uint64)
        v = jnp.asarray(0.01 * (np.arange(d * n).reshape(d, n) % 70))
        s = jnp.zeros((d, 0))
        calls = {"dense": jax.jit(lambda h, v, s: jax.ffi.ffi_call("bench_dense", dense)(h, v, s)),
                 "compact": jax.jit(lambda h, v, s: jax.ffi.ffi_call("bench_compact", compact)(h, v, s))}
        repeats = int(min(max(4_000_000 // (d * n + 1), 3), 200))
        for threads, threshold in (("1 thread", SERIAL), ("pool", POOL)):
            os.environ["TAVRI_PARALLEL_THRESHOLD"] = threshold
            for kind, fn in calls.items():
                jax.block_until_ready(fn(hid, v, s))
                best, faults = 1e300, resource.getrusage(resource.RUSAGE_SELF).ru_minflt
                for _ in range(repeats):
                    start = time.perf_counter()
                    out = fn(hid, v, s)
                    jax.block_until_ready(out)
                    best = min(best, time.perf_counter() - start)
                    del out
                faults = (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults) / repeats
                rows.append((name, d, f"JAX handle {kind}, {threads}", best / d * 1e9, faults / d))
        os.environ.pop("TAVRI_PARALLEL_THRESHOLD")
        corvel.osdi_free_handle(handle)
    return rows


def write_outputs(rows, at, note):
    docs = ROOT / "docs"
    docs.mkdir(exist_ok=True)
    lines = ["# Benchmarks", "", note, "",
             f"ns per device at {at} devices, ratio to the floor of the same model in the same run, "
             "and minor page faults per device per call.", ""]
    for name in dict.fromkeys(r[0] for r in rows):
        mine = [r for r in rows if r[0] == name and r[1] == at]
        if not mine:
            continue
        floor = next(r[3] for r in mine if r[2] == "floor")
        lines += [f"## {name}", "", "| path | ns/device | × floor | faults/device |", "|---|---|---|---|"]
        lines += [f"| {r[2]} | {r[3]:.0f} | {r[3] / floor:.2f} | {r[4]:.2f} |" for r in mine]
        lines.append("")
    (docs / "benchmarks.md").write_text("\n".join(lines))

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    names = list(dict.fromkeys(r[0] for r in rows))
    fig, axes = plt.subplots(1, len(names), figsize=(6 * len(names), 5), squeeze=False)
    for ax, name in zip(axes[0], names):
        for path in dict.fromkeys(r[2] for r in rows if r[0] == name):
            pts = sorted((r[1], 1e9 / r[3]) for r in rows if r[0] == name and r[2] == path)
            ax.plot([p[0] for p in pts], [p[1] for p in pts], marker="o", label=path,
                    linestyle="--" if path.startswith("floor") else "-")
        ax.set(xscale="log", yscale="log", title=name, xlabel="devices per call", ylabel="devices / s")
        ax.grid(True, which="both", alpha=0.3)
    axes[0][0].legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(docs / "throughput.png", dpi=90)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="smaller batches only")
    args = parser.parse_args()
    build()
    rows = []
    for name, path, version, sizes in models(args.quick):
        print(f"{name}: C paths", file=sys.stderr)
        rows += run_c(name, path, version, sizes)
        print(f"{name}: JAX paths", file=sys.stderr)
        rows += run_jax(name, path, version, sizes)
    load = os.getloadavg()[0]
    note = (f"Measured with `python benchmarks/run.py` on {os.cpu_count()} cores, load average {load:.1f} "
            "at the end of the run. The floor is the model library's own work per device (copy the prepared "
            "model and instance blocks, eval, residual loads, Jacobian reads); 'floor+dense rows' adds writing "
            "the dense rows.")
    write_outputs(rows, 2000, note)
    for r in rows:
        print(",".join(map(str, r)))


if __name__ == "__main__":
    main()

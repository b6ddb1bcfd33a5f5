"""The benchmark suite: one command, not part of the tests.

    python benchmarks/run.py [--quick]

Builds the C benchmark (build/bench) and runs it on the diode test model, the
heavy MOSFET test model and, when present, the real PSP 103 library in the
shared models folder (examples/shared_models.py). Then, in a fresh Python process per model, times the same
paths through Python (ctypes on the exported C functions) and through jitted
JAX calls of the XLA handlers (one call per dispatch, and ten evaluations in
one jitted loop); when Debian's libtcmalloc-minimal4 is installed, the JAX
paths run once more with it preloaded. Every 1-thread call is timed in turns
with its pool twin. Writes docs/benchmarks.md (the summary ratios, pool gains, JAX
against C, the allocator, handle memory, then ns/device, ratio to the floor,
minor page faults per device and allocations per call for every path; for an
OSDI 0.3 library also its pointer path against the in-place floor of its
pointer loads and against the same library bound as 0.4 through the view
library benchmarks/osdi_04_view.c) and docs/throughput.png (devices per second
against batch size for the floor and the paths a user chooses between).

Only ratios measured side by side in one run mean anything on a shared machine.
"""

import argparse
import csv
import ctypes
import io
import json
import os
import pathlib
import subprocess
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))
sys.path.insert(0, str(ROOT / "benchmarks"))
from shared_models import shared_model  # noqa: E402
from timing import in_turns  # noqa: E402

BUILD = ROOT / "build" / "bench"
REAL = shared_model("psp103_nqs.osdi")
TCMALLOC = pathlib.Path("/usr/lib/x86_64-linux-gnu/libtcmalloc_minimal.so.4")
SERIAL, POOL = "18446744073709551615", "0"
LOOP = 10  # evaluations per jitted loop


def build():
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja", "-DCORVEL_BUILD_BENCHMARKS=ON",
                    "-DCORVEL_BUILD_PYTHON=OFF", "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD), "-j2", "--target", "bench_eval", "osdi_04_view"], check=True,
                   stdout=subprocess.DEVNULL)


def models(quick):
    light = [1, 10, 100, 1000, 2000, 4096, 20000] + ([] if quick else [100000])
    heavy = [1, 10, 100, 1000, 2000, 4096] + ([] if quick else [20000])
    out = [("diode", BUILD / "test_models" / "libdiode.so", 4, light),
           ("mosfet", BUILD / "test_models" / "libmosfet.so", 4, heavy)]
    if REAL.exists():
        out.append(("psp103", REAL, 3, [1, 10, 100, 1000, 2000, 4096]))
    return [m for m in out if pathlib.Path(m[1]).exists()]


def repeats_for(devices, nodes):
    return int(min(max(4_000_000 // (devices * nodes + 1), 3), 200))


def run_c(name, path, version, sizes):
    """Rows (model, devices, path, ns/device, faults/device, allocations/call) and the handle memory.
    For a 0.3 library the rows also hold its in-place pointer floor and the same library bound as 0.4
    through the view library; the run stops if the two bindings disagree in a single bit."""
    env = dict(os.environ, CORVEL_BENCH_VIEW=str(BUILD / "benchmarks" / "libosdi_04_view.so"))
    text = subprocess.run([str(BUILD / "benchmarks" / "bench_eval"), str(path), str(version)] +
                          [str(s) for s in sizes], check=True, capture_output=True, text=True, env=env).stdout
    rows, memory, digests = [], None, {}
    for r in csv.reader(io.StringIO(text)):
        if r[2] == "handle memory":
            memory = (name, int(r[1]), float(r[3]), int(r[4]), int(r[5]))
        elif r[2].startswith("results digest"):
            digests.setdefault(int(r[1]), set()).add(r[3])
        else:
            rows.append((name, int(r[1]), r[2], float(r[3]), float(r[4]), float(r[5])))
    for d, seen in digests.items():
        assert len(seen) == 1, f"{name}, {d} devices: the 0.3 path and the 0.4 view differ"
    return rows, memory


def pairs(repeats, calls):
    """(best time, minor faults) per call, the calls timed in turns."""
    timed = in_turns(calls, repeats, count_faults=True)
    return list(zip(timed.best, timed.faults))


def with_threshold(value, call):
    def run():
        os.environ["TAVRI_PARALLEL_THRESHOLD"] = value
        call()
    return run


def jax_worker(name, path, version, sizes, tag):
    """Times the Python and JAX paths in this process; prints CSV rows."""
    import jax
    import jax.numpy as jnp
    jax.config.update("jax_enable_x64", True)
    import corvel

    meta = corvel.load_osdi_library(str(path), version=version)
    assert meta.success, corvel.get_last_error()
    n, p = meta.num_nodes, meta.num_params
    jr, jc = len(corvel.get_resist_jac_pairs(meta.model_id)), len(corvel.get_react_jac_pairs(meta.model_id))
    for target, capsule in (("bench_handle_dense", corvel.batched_osdi_eval_handle),
                            ("bench_handle_compact", corvel.batched_osdi_eval_handle_compact),
                            ("bench_direct_dense", corvel.batched_osdi_eval),
                            ("bench_direct_compact", corvel.batched_osdi_eval_compact)):
        jax.ffi.register_ffi_target(target, capsule(), platform="cpu")
    lib = ctypes.CDLL(corvel.__file__)
    c_compact = lib.batched_osdi_eval_handle_compact_ffi
    c_compact.restype = None
    c_compact.argtypes = [ctypes.c_uint64] + [ctypes.c_size_t] * 3 + [ctypes.c_void_p] * 8
    f64, suffix = jnp.float64, f" [{tag}]" if tag else ""
    out = csv.writer(sys.stdout)
    for d in sizes:
        params = np.full((d, p), np.nan)
        handle = corvel.osdi_setup_batch(meta.model_id, d, p, params.ctypes.data)
        shape = lambda *s: jax.ShapeDtypeStruct(s, f64)
        dense = [shape(d, n), shape(d, n, n), shape(d, n), shape(d, n, n), shape(d, 0)]
        compact = [shape(d, n), shape(d, jr), shape(d, n), shape(d, jc), shape(d, 0)]
        status = jax.ShapeDtypeStruct((d,), jnp.uint32)
        hid = jnp.asarray([handle], dtype=jnp.uint64)
        mid = jnp.asarray([meta.model_id], dtype=jnp.uint32)
        # The C benchmark's voltages: a model's cost can depend on its bias.
        v = jnp.asarray(0.01 * ((np.arange(d)[:, None] + 3 * np.arange(n)[None, :]) % 70))
        s, jp = jnp.zeros((d, 0)), jnp.asarray(params)
        handle_compact = jax.ffi.ffi_call("bench_handle_compact", compact + [status])

        def loop(h, v, s):
            def body(i, carry):
                v, acc = carry
                v = v.at[0, 0].add(1e-12)  # keeps each evaluation inside the loop
                return v, acc + handle_compact(h, v, s)[0][0, 0]
            return jax.lax.fori_loop(0, LOOP, body, (v, 0.0))[1]

        jitted = {
            "JAX handle dense": (jax.jit(jax.ffi.ffi_call("bench_handle_dense", dense)), (hid, v, s)),
            "JAX handle compact": (jax.jit(handle_compact), (hid, v, s)),
            "JAX direct dense": (jax.jit(jax.ffi.ffi_call("bench_direct_dense", dense)), (mid, v, jp, s)),
            "JAX direct compact": (jax.jit(jax.ffi.ffi_call(
                "bench_direct_compact", compact + [jax.ShapeDtypeStruct((d, n), jnp.int32), status])),
                (mid, v, jp, s)),
            f"JAX handle compact, in a jitted loop (per evaluation of {LOOP})": (jax.jit(loop), (hid, v, s)),
        }
        repeats = repeats_for(d, n)
        for label, (fn, args) in jitted.items():
            per = LOOP if "loop" in label else 1

            def call(fn=fn, args=args):
                jax.block_until_ready(fn(*args))
            serial, pool = pairs(repeats, [with_threshold(SERIAL, call), with_threshold(POOL, call)])
            for threads, (best, faults) in (("1 thread", serial), ("pool", pool)):
                out.writerow([name, d, f"{label}, {threads}{suffix}", best / d / per * 1e9, faults / d / per, ""])
        if not tag:
            buffers = [np.zeros((d, k)) for k in (n, jr, n, jc)]
            st = np.zeros(d, dtype=np.uint32)
            vh = np.asarray(v)
            args = [handle, d, n, 0, vh.ctypes.data, None] + [b.ctypes.data for b in buffers] + [None, st.ctypes.data]
            serial, pool = pairs(repeats, [with_threshold(SERIAL, lambda: c_compact(*args)),
                                           with_threshold(POOL, lambda: c_compact(*args))])
            for threads, (best, faults) in (("1 thread", serial), ("pool", pool)):
                out.writerow([name, d, f"Python (ctypes) handle compact, {threads}", best / d * 1e9, faults / d, ""])
        sys.stdout.flush()
        os.environ.pop("TAVRI_PARALLEL_THRESHOLD", None)
        corvel.osdi_free_handle(handle)


def run_jax(name, path, version, sizes, tag=""):
    env = dict(os.environ)
    if tag == "tcmalloc":
        env["LD_PRELOAD"] = str(TCMALLOC)
    text = subprocess.run([sys.executable, __file__, "--jax-worker", json.dumps([name, str(path), version, sizes, tag])],
                          check=True, capture_output=True, text=True, env=env).stdout
    return [(r[0], int(r[1]), r[2], float(r[3]), float(r[4]), r[5]) for r in csv.reader(io.StringIO(text))]


def best_of_rounds(runs):
    """Per (model, devices, path), the row of the round with the lowest time: a neighbour that
    takes a core for a while spoils one round, not all of them."""
    best = {}
    for rows in runs:
        for r in rows:
            key = r[:3]
            if key not in best or r[3] < best[key][3]:
                best[key] = r
    return list(best.values())


# --- the report -------------------------------------------------------------

def lookup(rows):
    return {(r[0], r[1], r[2]): r for r in rows}


def summary_section(rows, memory):
    at = lookup(rows)
    ns = lambda m, d, p: at[(m, d, p)][3] if (m, d, p) in at else None
    ratio = lambda a, b: None if a is None or b is None else a / b
    lines = ["## Summary ratios", "",
             "Each ratio as measured in this run, beside the bound corvel is built to stay within.", "",
             "| ratio | model | devices | measured | bound | within |", "|---|---|---|---|---|---|"]

    def add(what, model, d, value, bound, ok):
        if value is not None:
            lines.append(f"| {what} | {model} | {d} | {value:.2f}× | {bound} | {'yes' if ok(value) else 'no'} |")
    for tag in ("", " [tcmalloc]"):
        add(f"JAX compact handle, pool, against the 1-thread floor{tag}", "psp103", 2000,
            ratio(ns("psp103", 2000, f"JAX handle compact, pool{tag}"), ns("psp103", 2000, "floor")),
            "≤ 0.55×", lambda v: v <= 0.55)
    for model in ("psp103", "mosfet", "diode"):
        add("dense handle, 1 thread, against floor + dense rows", model, 2000,
            ratio(ns(model, 2000, "handle dense, 1 thread"), ns(model, 2000, "floor+dense rows")),
            "≤ 1.15×", lambda v: v <= 1.15)
    for model in ("diode", "mosfet"):
        add("compact handle, 1 thread, against the floor", model, 2000,
            ratio(ns(model, 2000, "handle compact, 1 thread"), ns(model, 2000, "floor")), "≤ 1.5×",
            lambda v: v <= 1.5)
    for d in (2000, 20000):
        for path in ("handle compact", "handle dense", "direct compact", "Python (ctypes) handle compact",
                     f"JAX handle compact, in a jitted loop (per evaluation of {LOOP})", "JAX handle compact"):
            add(f"pool gain: {path}", "diode", d,
                ratio(ns("diode", d, f"{path}, 1 thread"), ns("diode", d, f"{path}, pool")), "≥ 1.8×",
                lambda v: v >= 1.8)
    for model in ("diode", "mosfet", "psp103"):
        for threads in ("1 thread", "pool"):
            for jax_path in ("JAX handle compact", "JAX handle compact [tcmalloc]",
                             f"JAX handle compact, in a jitted loop (per evaluation of {LOOP})"):
                label, _, tag = jax_path.partition(" [")
                jax_ns = ns(model, 4096, f"{label}, {threads}" + (f" [{tag}" if tag else ""))
                add(f"{jax_path.replace('JAX handle compact', 'JAX call')} against the C entry point, "
                    f"handle compact, {threads}", model, 4096,
                    ratio(jax_ns, ns(model, 4096, f"handle compact, {threads}")), "≤ 1.1×", lambda v: v <= 1.1)
    for name, d, per_device, instance, _ in memory:
        add("handle memory per device against its instance block", name, d, per_device / instance, "≤ 1.1×",
            lambda v: v <= 1.1)
    lines.append("")
    return lines


def pool_section(rows):
    at = lookup(rows)
    lines = ["## Pool gain (1-thread time / pool time, taken in turns)", "",
             "| model | devices | path | 1 thread ns/device | pool ns/device | gain |", "|---|---|---|---|---|---|"]
    for (name, d, path), r in at.items():
        if path.endswith(", 1 thread") and (name, d, path[:-10] + ", pool") in at and d in (2000, 4096, 20000):
            pool = at[(name, d, path[:-10] + ", pool")][3]
            lines.append(f"| {name} | {d} | {path[:-10]} | {r[3]:.0f} | {pool:.0f} | {r[3] / pool:.2f} |")
    one = {path: at[("diode", 1, f"{path}, 1 thread")][3] / 1e3 for path in
           ("handle compact", "Python (ctypes) handle compact", "JAX handle compact")
           if ("diode", 1, f"{path}, 1 thread") in at}
    if len(one) == 3:
        lines += ["", "What a call costs on its own, whatever the batch (one diode, 1 thread): "
                  f"{one['handle compact']:.1f} µs from C, {one['Python (ctypes) handle compact']:.1f} µs "
                  f"through Python, {one['JAX handle compact']:.1f} µs as one jitted JAX call, almost all "
                  "of it JAX's dispatch. The pool can only halve the rest, so one JAX call per small "
                  "batch gains less than the same evaluations inside a jitted loop."]
    lines.append("")
    return lines


def pointer_section(rows):
    """The OSDI 0.3 path against its in-place floor and against a 0.4 view of the same library."""
    at = lookup(rows)
    lines = ["## The OSDI 0.3 path", "",
             "A 0.3 library (PSP 103 here) hands out its Jacobian values only by adding them through "
             "pointers the host stores in its instance data. '0.3 floor' stores them once per device into "
             "the device's own result rows and evaluates in place, as a simulator that keeps its instances "
             "does; '0.3 path' is corvel's compact handle call; '0.4 view' is the same call on the same "
             "library bound as 0.4 through benchmarks/osdi_04_view.c (its array writers point the "
             "pointers at the caller's array and call the pointer load). All six timed in turns; the two "
             "bindings give the same bits.", "",
             "| model | devices | threads | 0.3 floor ns/device | 0.3 path | 0.4 view | 0.3 path × floor | "
             "0.3 path × 0.4 view |", "|---|---|---|---|---|---|---|---|"]
    for (name, d, path), r in at.items():
        if not path.startswith("0.3 floor"):
            continue
        threads = path.rsplit(", ", 1)[1]
        mine = at.get((name, d, f"0.3 path: handle compact, {threads}"))
        view = at.get((name, d, f"0.4 view: handle compact, {threads}"))
        if mine is None:
            continue
        view_ns = f"{view[3]:.0f}" if view else "–"
        view_ratio = f"{mine[3] / view[3]:.2f}" if view else "–"
        lines.append(f"| {name} | {d} | {threads} | {r[3]:.0f} | {mine[3]:.0f} | {view_ns} | "
                     f"{mine[3] / r[3]:.2f} | {view_ratio} |")
    lines.append("")
    return lines


def memory_section(memory):
    lines = ["## Handle memory (10,000 devices of one model card)", "",
             "| model | instance block | model block | bytes/device now | × instance | "
             "one model block per device (before) | × instance |", "|---|---|---|---|---|---|---|"]
    for name, _, per_device, instance, model in memory:
        before = instance + model
        lines.append(f"| {name} | {instance} | {model} | {per_device:.1f} | {per_device / instance:.4f} | "
                     f"{before} | {before / instance:.2f} |")
    lines.append("")
    return lines


def path_tables(rows, at_devices):
    lines = [f"## Every path at {at_devices} devices", "",
             "ns per device, ratio to the floor of the same model in the same run, minor page faults per device "
             "per call, and heap allocations per call (C paths; the benchmark counts every malloc of the process).",
             ""]
    for name in dict.fromkeys(r[0] for r in rows):
        mine = [r for r in rows if r[0] == name and r[1] == at_devices]
        if not mine:
            continue
        floor = next(r[3] for r in mine if r[2] == "floor")
        lines += [f"### {name}", "", "| path | ns/device | × floor | faults/device | allocations/call |",
                  "|---|---|---|---|---|"]
        lines += [f"| {r[2]} | {r[3]:.0f} | {r[3] / floor:.2f} | {r[4]:.2f} | {r[5] if r[5] != '' else '–'} |"
                  for r in mine]
        lines.append("")
    return lines


def write_outputs(rows, memory, note, allocator_note):
    docs = ROOT / "docs"
    docs.mkdir(exist_ok=True)
    lines = ["# Benchmarks", "", note, ""]
    lines += summary_section(rows, memory) + pool_section(rows) + pointer_section(rows)
    lines += ["## First-touch memory and the allocator", "", allocator_note, ""]
    at = lookup(rows)
    lines += ["| model | devices | path | ns/device | faults/device | with tcmalloc ns/device | faults/device |",
              "|---|---|---|---|---|---|---|"]
    for (name, d, path), r in at.items():
        twin = at.get((name, d, path + " [tcmalloc]"))
        if twin and path.startswith("JAX") and "loop" not in path and d == 2000:
            lines.append(f"| {name} | {d} | {path} | {r[3]:.0f} | {r[4]:.2f} | {twin[3]:.0f} | {twin[4]:.2f} |")
    lines.append("")
    lines += memory_section(memory) + path_tables(rows, 2000)
    (docs / "benchmarks.md").write_text("\n".join(lines))

    plot_throughput(rows, docs / "throughput.png")


# The paths a user chooses between; the rest are in docs/benchmarks.md.
PLOTTED = [
    ("floor", "floor (model library alone, 1 thread)", "black", "--"),
    ("JAX handle compact, 1 thread", "JAX compact, 1 thread", "tab:blue", "-"),
    ("JAX handle compact, pool", "JAX compact, pool", "tab:blue", ":"),
    ("JAX handle dense, 1 thread", "JAX dense, 1 thread", "tab:orange", "-"),
    ("handle compact, 1 thread", "C entry point (compact handle), 1 thread", "tab:green", "-"),
    ("handle compact, pool", "C entry point (compact handle), pool", "tab:green", ":"),
]


def plot_throughput(rows, path):
    """Devices per second against batch size for the floor and the few paths a user picks from."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    names = list(dict.fromkeys(r[0] for r in rows))
    fig, axes = plt.subplots(1, len(names), figsize=(5.5 * len(names), 4.8), squeeze=False)
    for ax, name in zip(axes[0], names):
        for label, shown, colour, style in PLOTTED:
            pts = sorted((r[1], 1e9 / r[3]) for r in rows if r[0] == name and r[2] == label)
            if pts:
                ax.plot([p[0] for p in pts], [p[1] for p in pts], marker="o", markersize=3, label=shown,
                        color=colour, linestyle=style)
        ax.set(xscale="log", yscale="log", title=name, xlabel="devices per call", ylabel="devices / s")
        ax.grid(True, which="both", alpha=0.3)
    handles, labels = axes[0][0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower center", ncol=3, fontsize=8)
    fig.tight_layout(rect=(0, 0.13, 1, 1))
    fig.savefig(path, dpi=90)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="smaller batches only")
    parser.add_argument("--rounds", type=int, default=3,
                        help="whole runs, one after another; per path the best of them counts")
    parser.add_argument("--jax-worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.jax_worker:
        jax_worker(*json.loads(args.jax_worker))
        return
    build()
    runs, memory = [], {}
    for round_ in range(1, args.rounds + 1):
        for name, path, version, sizes in models(args.quick):
            print(f"round {round_}, {name}: C paths", file=sys.stderr)
            c_rows, memory[name] = run_c(name, path, version, sizes)
            runs.append(c_rows)
            print(f"round {round_}, {name}: Python and JAX paths", file=sys.stderr)
            runs.append(run_jax(name, path, version, sizes))
            if TCMALLOC.exists():
                print(f"round {round_}, {name}: JAX paths with tcmalloc", file=sys.stderr)
                runs.append(run_jax(name, path, version, [d for d in sizes if d >= 1000], "tcmalloc"))
    rows = sorted(best_of_rounds(runs), key=lambda r: (r[0] != "diode", r[0] != "mosfet", r[1]))
    memory = [m for m in memory.values() if m]
    load = os.getloadavg()[0]
    note = (f"Measured with `python benchmarks/run.py{' --quick' if args.quick else ''}` on {os.cpu_count()} "
            f"cores, load average {load:.1f} at the end of the run. The floor is the model library's own work per "
            "device on one thread (copy the prepared model and instance blocks, eval, residual loads, Jacobian "
            "reads); 'floor+dense rows' adds writing the dense rows. Times are the best of repeated calls over "
            f"{args.rounds} rounds of the whole run; each 1-thread call is taken in turns with its pool twin.")
    allocator_note = (
        "XLA gives every call fresh result buffers, so large results pay a minor page fault per 4 KiB page "
        "when glibc hands them out straight from the kernel (blocks above its mmap threshold, and every block "
        "above 32 MB whatever the setting). corvel applies no allocator setting: the compact results are small "
        "and take no faults with either allocator. For the dense path the documentation (docs/performance.md) recommends preloading "
        "tcmalloc (Debian's libtcmalloc-minimal4: `LD_PRELOAD=libtcmalloc_minimal.so.4`), which keeps freed "
        "blocks of every size. The table compares the JAX paths without and with it"
        + ("" if TCMALLOC.exists() else " (not installed on this machine, so not measured)") + ".")
    write_outputs(rows, memory, note, allocator_note)
    for r in rows:
        print(",".join(map(str, r)))
    # The cost of derivatives with respect to parameters: docs/sensitivities.md.
    print("sensitivities", file=sys.stderr)
    subprocess.run([sys.executable, str(ROOT / "benchmarks" / "sensitivities.py"), "--models-dir",
                    str(BUILD / "test_models")], check=True)


if __name__ == "__main__":
    main()

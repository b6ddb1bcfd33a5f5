"""The cost of derivatives with respect to parameters, part of the benchmark
suite (benchmarks/run.py runs it last; it also runs alone):

    python benchmarks/sensitivities.py [--models-dir build/bench/test_models] [--devices 2000]

For each model (the diode and the heavy MOSFET test models, and PSP 103 when
present) and k = 1, 2, 4 real parameters, times the direct residual call with
sensitivities against the plain direct residual call (which sets every device
up, as a sensitivity call does), both through the exported C functions, on 1
thread and on the pool. The bound is a ratio of at most 1 + 2k (one setup and
evaluation per step, two steps per parameter). Also times the handle path
with sensitivities against the same plain call.

Then the choice a prepared batch makes: today it sets its stepped devices up
per call. Keeping them set up instead is emulated by preparing the 2k stepped
batches as handles of their own once (rows with the parameter stepped by the
core's rule) and evaluating the nominal and the stepped handles with the
plain handle residual call, plus the differences in numpy; timed against the
handle call with sensitivities, with the handle memory of both (instance and
model block sizes from dump_model_info). The emulated derivatives are checked
to be the core's bit for bit, so both compute the same thing.

Every configuration takes its calls in turns (the order reversed every other
turn), at least --repeats turns and until --budget seconds have passed, split
into --rounds rounds over all configurations, and keeps the best time of each
call: on 1 thread the calling thread's CPU time
(everything runs on it, and time it spends descheduled while a neighbour on
a shared machine runs does not count), on the pool wall time. Writes
docs/sensitivities.md.

Only ratios measured side by side in one run mean anything on a shared machine.
"""

import argparse
import ctypes
import os
import pathlib
import re
import subprocess
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))
sys.path.insert(0, str(ROOT / "benchmarks"))
from shared_models import shared_model  # noqa: E402
from timing import in_turns  # noqa: E402

import corvel  # noqa: E402

SERIAL, POOL = "18446744073709551615", "0"
# Parameters differentiated, in order: the first k of each list.
PARAMS = {"diode": ["area", "is", "n", "cj0"], "mosfet": ["w", "l", "vto", "kp"],
          "psp103": ["W", "L", "TOXO", "VFBO"]}
# The values the models use for these parameters when a row holds NaN (their
# defaults), for stepping the kept set-ups' rows as the core steps the value
# it reads back; the bit-for-bit check of the derivatives confirms them.
DEFAULTS = {"diode": {"area": 1.0, "is": 1e-14, "n": 1.0, "cj0": 1e-12},
            "mosfet": {"vto": 0.5, "kp": 2e-4}, "psp103": {"TOXO": 2e-9, "VFBO": -1.0}}
STEP = 6.0554544523933395e-06  # the core's relative step (eval/sensitivities.h)
U32, U64, SIZE, PTR = ctypes.c_uint32, ctypes.c_uint64, ctypes.c_size_t, ctypes.c_void_p


def functions():
    lib = ctypes.CDLL(corvel.__file__)
    direct = [U32, SIZE, SIZE, SIZE, SIZE, PTR, PTR, PTR]
    lib.batched_osdi_residual_eval_ffi.argtypes = direct + [PTR] * 3
    lib.batched_osdi_residual_sens_eval_ffi.argtypes = direct + [PTR, SIZE] + [PTR] * 5
    lib.batched_osdi_residual_eval_handle_ffi.argtypes = [U64, SIZE, SIZE, SIZE] + [PTR] * 5
    lib.batched_osdi_residual_sens_eval_handle_ffi.argtypes = [U64, SIZE, SIZE, SIZE, PTR, PTR, PTR, SIZE] + [PTR] * 5
    for f in (lib.batched_osdi_residual_eval_ffi, lib.batched_osdi_residual_sens_eval_ffi,
              lib.batched_osdi_residual_eval_handle_ffi, lib.batched_osdi_residual_sens_eval_handle_ffi):
        f.restype = None
    return lib


def block_sizes(path, version):
    """The model's instance and model block sizes in bytes, from dump_model_info (in a child process:
    the report goes to standard output from C)."""
    script = ("import ctypes, corvel, sys; m = corvel.load_osdi_library(sys.argv[1], version=int(sys.argv[2])); "
              "ctypes.CDLL(corvel.__file__).dump_model_info(m.model_id)")
    text = subprocess.run([sys.executable, "-c", script, str(path), str(version)], check=True,
                          capture_output=True, text=True).stdout
    found = re.search(r"instance_size=(\d+) model_size=(\d+)", text)
    return int(found[1]), int(found[2])


def handle_bytes(devices, cards, instance_size, model_size):
    """What a handle keeps: an instance block per device, a model block per card (64-byte strides) and a
    card index per device."""
    return devices * instance_size + cards * (-(-model_size // 64) * 64) + devices * 4


class Config:
    """One row of the tables: a model, k and a threads mode, its four calls (plain, sensitivities, handle
    sensitivities, kept set-ups) and the best time of each so far."""

    def __init__(self, name, devices, k, threads, env, clock, calls, handle_bytes, same):
        self.name, self.devices, self.k, self.threads, self.env, self.clock = name, devices, k, threads, env, clock
        self.calls, self.handle_bytes, self.same = calls, handle_bytes, same
        self.best, self.turns = [1e300] * len(calls), 0

    def run(self, repeats, budget):
        os.environ["TAVRI_PARALLEL_THRESHOLD"] = self.env
        best, _, turns = in_turns(self.calls, repeats, budget, self.clock)
        self.best = [min(x, y) for x, y in zip(self.best, best)]
        self.turns += turns


def prepare(lib, name, path, version, devices):
    """The model's configurations, and the handles they use (to free at the end)."""
    meta = corvel.load_osdi_library(str(path), version=version)
    assert meta.success, corvel.get_last_error()
    names = corvel.get_param_names(meta.model_id)
    lookup = {n.lower(): k for k, n in enumerate(names)}
    n, p, s = meta.num_nodes, meta.num_params, meta.num_states
    instance_size, model_size = block_sizes(path, version)
    rng = np.random.default_rng(0)
    voltages = np.zeros((devices, n))
    voltages[:, :min(n, 4)] = rng.uniform(0.0, 1.0, (devices, min(n, 4)))
    params = np.full((devices, p), np.nan)
    for key, value in {"w": 1e-6, "l": 1e-7 if name == "psp103" else 0.2e-6, "type": 1}.items():
        if key in lookup and name != "diode":
            params[:, lookup[key]] = value
    state = np.zeros((devices, s))
    currents, charges, new_state = np.zeros((devices, n)), np.zeros((devices, n)), np.zeros((devices, s))
    handle = corvel.osdi_setup_batch(meta.model_id, devices, p, params.ctypes.data)
    handles = [handle]
    a = lambda x: x.ctypes.data
    plain = lambda: lib.batched_osdi_residual_eval_ffi(meta.model_id, devices, n, p, s, a(voltages), a(params),
                                                         a(state), a(currents), a(charges), a(new_state))
    nominal = handle_bytes(devices, 1, instance_size, model_size)

    def for_k(k):
        chosen = PARAMS[name][:k]
        ids = np.asarray([lookup[x.lower()] for x in chosen], dtype=np.uint32)
        d_currents, d_charges = np.zeros((devices, k, n)), np.zeros((devices, k, n))
        sens = lambda: lib.batched_osdi_residual_sens_eval_ffi(
            meta.model_id, devices, n, p, s, a(voltages), a(params), a(state), a(ids), k, a(currents),
            a(charges), a(new_state), a(d_currents), a(d_charges))
        sens_handle = lambda: lib.batched_osdi_residual_sens_eval_handle_ffi(
            handle, devices, n, s, a(voltages), a(state), a(ids), k, a(currents), a(charges), a(new_state),
            a(d_currents), a(d_charges))
        # Kept set-ups: the 2k stepped batches prepared once, by the core's step rule.
        stepped, widths = [], []
        for x, id_ in zip(chosen, ids):
            value = np.where(np.isnan(params[:, id_]), DEFAULTS[name].get(x, np.nan), params[:, id_])
            h = np.where(value == 0.0, STEP, STEP * np.abs(value))
            up, down = value + h, value - h
            widths.append((up - down)[:, None])
            for side in (up, down):
                row = params.copy()
                row[:, id_] = side
                stepped.append(corvel.osdi_setup_batch(meta.model_id, devices, p, row.ctypes.data))
        handles.extend(stepped)
        outs = [(np.zeros((devices, n)), np.zeros((devices, n)), np.zeros((devices, s))) for _ in stepped]
        kept_currents, kept_charges = np.zeros((devices, k, n)), np.zeros((devices, k, n))

        def kept():
            lib.batched_osdi_residual_eval_handle_ffi(handle, devices, n, s, a(voltages), a(state), a(currents),
                                                      a(charges), a(new_state))
            for h, (i, q, ns) in zip(stepped, outs):
                lib.batched_osdi_residual_eval_handle_ffi(h, devices, n, s, a(voltages), a(state), a(i), a(q),
                                                          a(ns))
            for j in range(k):
                (i_up, q_up, _), (i_down, q_down, _) = outs[2 * j], outs[2 * j + 1]
                np.divide(i_up - i_down, widths[j], out=kept_currents[:, j])
                np.divide(q_up - q_down, widths[j], out=kept_charges[:, j])

        sens_handle()
        kept()
        same = (np.array_equal(kept_currents, d_currents, equal_nan=True)
                and np.array_equal(kept_charges, d_charges, equal_nan=True))
        # On 1 thread everything runs on this thread: its CPU time is the cost, and does not count the
        # time it waits while a neighbour on the shared machine runs. The pool takes wall time.
        return [Config(name, devices, k, threads, env, clock, [plain, sens, sens_handle, kept], nominal, same)
                for threads, env, clock in (("1 thread", SERIAL, time.thread_time),
                                            ("pool", POOL, time.perf_counter))]

    return [c for k in (1, 2, 4) for c in for_k(k)], handles


def span(values, digits=2):
    low, high = min(values), max(values)
    return f"{low:.{digits}f}×" if f"{low:.{digits}f}" == f"{high:.{digits}f}" else \
        f"{low:.{digits}f}–{high:.{digits}f}×"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--models-dir", default=str(ROOT / "build" / "bench" / "test_models"))
    parser.add_argument("--devices", type=int, default=2000)
    parser.add_argument("--repeats", type=int, default=9, help="at least this many turns per configuration")
    parser.add_argument("--budget", type=float, default=3.0,
                        help="and turns until this many seconds have passed per configuration")
    parser.add_argument("--rounds", type=int, default=3,
                        help="the turns of every configuration split into this many rounds over all of them")
    parser.add_argument("--out", default=str(ROOT / "docs" / "sensitivities.md"))
    args = parser.parse_args(argv)
    lib = functions()
    folder = pathlib.Path(args.models_dir)
    models = [("diode", folder / "libdiode.so", 4), ("mosfet", folder / "libmosfet.so", 4)]
    real = shared_model("psp103_nqs.osdi")
    if real.is_file():
        models.append(("psp103", real, 3))
    load_before = os.getloadavg()[0]
    started = time.perf_counter()
    configs, handles = [], []
    for name, path, version in models:
        if pathlib.Path(path).is_file():
            got, kept = prepare(lib, name, path, version, args.devices)
            configs += got
            handles += kept
    # Rounds over every configuration: a stretch of noise on the shared
    # machine spoils one round of a configuration, not its best time.
    for _ in range(args.rounds):
        for config in configs:
            config.run(max(1, -(-args.repeats // args.rounds)), args.budget / args.rounds)
    for h in handles:
        corvel.osdi_free_handle(h)
    elapsed = time.perf_counter() - started
    load_after = os.getloadavg()[0]
    rows, kept_rows = [], []
    for c in configs:
        t_plain, t_sens, t_handle, t_kept = c.best
        rows.append((c.name, c.devices, c.k, c.threads, t_plain / c.devices * 1e9, t_sens / t_plain,
                     t_handle / t_plain, 1 + 2 * c.k, c.turns))
        kept_rows.append((c.name, c.devices, c.k, c.threads, t_kept / t_handle, c.handle_bytes / c.devices,
                          (1 + 2 * c.k) * c.handle_bytes / c.devices, c.same, c.turns))
    within = [r[5] / r[7] for r in rows]
    lines = ["# Cost of derivatives with respect to parameters", "",
             f"Measured with `python benchmarks/sensitivities.py` on {os.cpu_count()} cores, load average "
             f"{load_before:.1f} before and {load_after:.1f} after the run ({elapsed:.0f} s). Direct residual call "
             "with sensitivities for k parameters against the plain direct residual call (setup included), both "
             "through the C entry points; the handle column times the handle path with sensitivities against the "
             "same plain call. Each row's calls are taken in turns (the order reversed every other turn), at "
             f"least {args.repeats} turns and for {args.budget:g} s in {args.rounds} rounds over all rows, best "
             "time of each: on 1 thread the calling "
             "thread's CPU time (everything runs on it; a neighbour on the shared machine that takes the core "
             "does not count), on the pool wall time.", "",
             "| model | devices | k | threads | turns | plain ns/device | sensitivities / plain | "
             "handle sensitivities / plain | bound 1+2k | ratio / bound | within |",
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    for name, devices, k, threads, ns, ratio, handle_ratio, bound, turns in rows:
        lines.append(f"| {name} | {devices} | {k} | {threads} | {turns} | {ns:.0f} | {ratio:.2f}× | "
                     f"{handle_ratio:.2f}× | ≤ {bound}× | {ratio / bound:.2f} | {'yes' if ratio <= bound else 'NO'} |")
    lines += ["", f"Every row at {max(within):.2f} of its bound or below." if max(within) <= 1 else
              f"{sum(w > 1 for w in within)} row(s) over the bound.", ""]
    lines += ["## A prepared batch: stepped set-ups per call or kept", "",
              "A handle sets its stepped devices up per call (today). The alternative keeps them: the 2k "
              "stepped batches prepared once as handles of their own (each device's row with the parameter at "
              "v ± h, by the core's step rule), evaluated with the plain handle residual call beside the "
              "nominal handle, the differences taken in numpy. Time: that against the handle call with "
              "sensitivities, in the same turns as above. Memory: what the handles keep per device (instance "
              "blocks, one model block per card, card indices). Same derivatives: the kept set-ups' "
              "derivatives equal the core's bit for bit.", "",
              "| model | devices | k | threads | kept set-ups time / per-call set-ups time | "
              "handle bytes/device, per call | kept | memory × | same derivatives |",
              "|---|---|---|---|---|---|---|---|---|"]
    for name, devices, k, threads, ratio, today, kept, same, turns in kept_rows:
        lines.append(f"| {name} | {devices} | {k} | {threads} | {ratio:.2f}× | {today:.0f} | {kept:.0f} | "
                     f"{kept / today:.1f}× | {'yes' if same else 'NO'} |")
    by_model, memory = {}, {}
    for name, _, k, _, ratio, today, kept, *_ in kept_rows:
        by_model.setdefault(name, []).append(ratio)
        memory.setdefault(name, {0: today})[k] = kept
    lines += ["", "Kept set-ups take " + ", ".join(f"{m} {span(v)}" for m, v in by_model.items()) +
              " of the per-call time, and 1 + 2k times the handle memory (" +
              ", ".join(f"{m} {b[0] / 1000:.2f} KB per device, {b[1] / 1000:.2f} KB at k = 1, "
                        f"{b[4] / 1000:.2f} KB at k = 4" for m, b in memory.items()) + "). " + CHOICE]
    pathlib.Path(args.out).write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


# The conclusion drawn from the table above (docs/parameter-derivatives.md, "Derivatives with respect
# to parameters", says the same).
CHOICE = ("A handle keeps setting its stepped devices up per call. Kept set-ups save the stepped set-ups and "
          "nothing else: for PSP, whose instance setup is about half of a direct evaluation's cost, that is a "
          "clear but bounded gain; for the light test models the emulation gains little or loses (its 1 + 2k "
          "separate calls, dense rows and numpy differences cost about what the set-ups they replace cost; "
          "inside the core the gain would again be at most the set-ups' share of the stepped devices). Against "
          "that, kept set-ups multiply a handle's memory by 1 + 2k for every parameter list ever asked for, and "
          "per-call set-ups already keep every call within 1 + 2k plain calls.")


if __name__ == "__main__":
    main()

"""The cost of derivatives with respect to parameters, part of the benchmark
suite (benchmarks/run.py runs it last; it also runs alone):

    python benchmarks/sensitivities.py [--models-dir build/bench/test_models] [--devices 2000]

For each model (the diode and the heavy MOSFET test models, and PSP 103 when
present) and k = 1, 2, 4 real parameters, times the direct residual call with
sensitivities against the plain direct residual call (which sets every device
up, as a sensitivity call does), both through the exported C functions, on 1
thread and on the pool, taken in turns. The bound is a ratio of at most 1 + 2k
(one setup and evaluation per step, two steps per parameter). Also times the
handle path with sensitivities against the same plain call. Writes
docs/sensitivities.md.

Only ratios measured side by side in one run mean anything on a shared machine.
"""

import argparse
import ctypes
import os
import pathlib
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))
from shared_models import shared_model  # noqa: E402

import corvel  # noqa: E402

SERIAL, POOL = "18446744073709551615", "0"
# Parameters differentiated, in order: the first k of each list.
PARAMS = {"diode": ["area", "is", "n", "cj0"], "mosfet": ["w", "l", "vto", "kp"],
          "psp103": ["W", "L", "TOXO", "VFBO"]}
U32, U64, SIZE, PTR = ctypes.c_uint32, ctypes.c_uint64, ctypes.c_size_t, ctypes.c_void_p


def functions():
    lib = ctypes.CDLL(corvel.__file__)
    direct = [U32, SIZE, SIZE, SIZE, SIZE, PTR, PTR, PTR]
    lib.batched_osdi_residual_eval_ffi.argtypes = direct + [PTR] * 3
    lib.batched_osdi_residual_sens_eval_ffi.argtypes = direct + [PTR, SIZE] + [PTR] * 5
    lib.batched_osdi_residual_sens_eval_handle_ffi.argtypes = [U64, SIZE, SIZE, SIZE, PTR, PTR, PTR, SIZE] + [PTR] * 5
    for f in (lib.batched_osdi_residual_eval_ffi, lib.batched_osdi_residual_sens_eval_ffi,
              lib.batched_osdi_residual_sens_eval_handle_ffi):
        f.restype = None
    return lib


def best_in_turns(calls, repeats):
    for call in calls:
        call()
    best = [1e300] * len(calls)
    for _ in range(repeats):
        for k, call in enumerate(calls):
            start = time.perf_counter()
            call()
            best[k] = min(best[k], time.perf_counter() - start)
    return best


def measure(lib, name, path, version, devices, repeats):
    meta = corvel.load_osdi_library(str(path), version=version)
    assert meta.success, corvel.get_last_error()
    names = corvel.get_param_names(meta.model_id)
    lookup = {n.lower(): k for k, n in enumerate(names)}
    n, p, s = meta.num_nodes, meta.num_params, meta.num_states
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
    a = lambda x: x.ctypes.data
    rows = []
    for k in (1, 2, 4):
        ids = np.asarray([lookup[x.lower()] for x in PARAMS[name][:k]], dtype=np.uint32)
        d_currents, d_charges = np.zeros((devices, k, n)), np.zeros((devices, k, n))
        plain = lambda: lib.batched_osdi_residual_eval_ffi(meta.model_id, devices, n, p, s, a(voltages), a(params),
                                                             a(state), a(currents), a(charges), a(new_state))
        sens = lambda: lib.batched_osdi_residual_sens_eval_ffi(
            meta.model_id, devices, n, p, s, a(voltages), a(params), a(state), a(ids), k, a(currents),
            a(charges), a(new_state), a(d_currents), a(d_charges))
        sens_handle = lambda: lib.batched_osdi_residual_sens_eval_handle_ffi(
            handle, devices, n, s, a(voltages), a(state), a(ids), k, a(currents), a(charges), a(new_state),
            a(d_currents), a(d_charges))
        for threads, value in (("1 thread", SERIAL), ("pool", POOL)):
            os.environ["TAVRI_PARALLEL_THRESHOLD"] = value
            t_plain, t_sens, t_handle = best_in_turns([plain, sens, sens_handle], repeats)
            rows.append((name, devices, k, threads, t_plain / devices * 1e9, t_sens / t_plain,
                         t_handle / t_plain, 1 + 2 * k))
    corvel.osdi_free_handle(handle)
    return rows


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--models-dir", default=str(ROOT / "build" / "bench" / "test_models"))
    parser.add_argument("--devices", type=int, default=2000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--out", default=str(ROOT / "docs" / "sensitivities.md"))
    args = parser.parse_args(argv)
    lib = functions()
    folder = pathlib.Path(args.models_dir)
    models = [("diode", folder / "libdiode.so", 4), ("mosfet", folder / "libmosfet.so", 4)]
    real = shared_model("psp103_nqs.osdi")
    if real.is_file():
        models.append(("psp103", real, 3))
    rows = []
    for name, path, version in models:
        if pathlib.Path(path).is_file():
            rows += measure(lib, name, path, version, args.devices, args.repeats)
    lines = ["# Cost of derivatives with respect to parameters", "",
             f"Measured with `python benchmarks/sensitivities.py` on {os.cpu_count()} cores, load average "
             f"{os.getloadavg()[0]:.1f}. Direct residual call with sensitivities for k parameters against the "
             "plain direct residual call (setup included), both through the C entry points, best of "
             f"{args.repeats} calls taken in turns; the handle column times the handle path with sensitivities "
             "against the same plain call.", "",
             "| model | devices | k | threads | plain ns/device | sensitivities / plain | handle sensitivities / plain | bound 1+2k | within |",
             "|---|---|---|---|---|---|---|---|---|"]
    for name, devices, k, threads, ns, ratio, handle_ratio, bound in rows:
        lines.append(f"| {name} | {devices} | {k} | {threads} | {ns:.0f} | {ratio:.2f}× | {handle_ratio:.2f}× | "
                     f"≤ {bound}× | {'yes' if ratio <= bound else 'NO'} |")
    pathlib.Path(args.out).write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()

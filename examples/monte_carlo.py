"""Monte Carlo of a CMOS ring oscillator's period under device mismatch, on corvel.circuit.

Every transistor of every sample gets its own threshold shift and mobility
factor: with PSP 103 (--psp) the instance parameters DELVTO, normal with
σ = --sigma-vt volts, and FACTUO = 1 + normal with σ = --sigma-u; with the
packaged MOSFET its threshold (vto) shifted and its gain (kp) scaled alike.
A --sigma-u that draws a factor of zero or below (a negative gain) is refused.
The draws are a `corvel.circuit.Samples` given to one `corvel.circuit.tran`
(backward Euler, a fixed step, started from alternating node voltages):
the samples' devices are set up once, together, and every Newton iteration
evaluates all of them in one call and factorises every sample's matrix in
lockstep. A sample whose transient failed is flagged by the transient and
left out of the statistics and the gradient (the count is printed). With
--processes 2 the samples are split over two processes, each simulating
its half.

Prints the mean and σ of the period and the run time split into set-up,
compilation and simulation, and draws a histogram. Then (unless
--no-gradient) the gradient of the mean period with respect to the NMOS and
PMOS widths, forward mode through the sampled transient (the devices' widths
as `"device.w"` parameters), checked against central finite differences of
the whole Monte Carlo with the same samples.

Run it with:  python examples/monte_carlo.py [--psp] [--stages 11] [--samples 256] [--seed 0]
              [--sigma-vt 0.01] [--sigma-u 0.02] [--save FILE.npz] [--out monte_carlo.png] [--no-gradient]
              [--processes 1|2]
"""

from __future__ import annotations

import argparse
import os
import pathlib
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).parent))

import jax  # noqa: E402
import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402

import corvel.circuit as cc  # noqa: E402
from shared_models import PACKAGED_MOSFET, REAL_MOSFET  # noqa: E402

# The inverter example's cards, and the stage delays that pick the time step.
NMOS = {"type": 1, "vto": 0.45, "kp": 3e-4, "lambda": 0.15, "w": 1e-6, "l": 0.2e-6}
PMOS = {"type": -1, "vto": 0.45, "kp": 1e-4, "lambda": 0.15, "w": 3e-6, "l": 0.2e-6}
PSP_NMOS = {"type": 1, "w": 1e-6, "l": 0.1e-6}
PSP_PMOS = {"type": -1, "w": 2e-6, "l": 0.1e-6}
STAGE_DELAY, PSP_STAGE_DELAY = 12e-12, 2e-12


def parse(argv=None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--psp", action="store_true", help=f"use {REAL_MOSFET}")
    parser.add_argument("--stages", type=int, default=11)
    parser.add_argument("--samples", type=int, default=256)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--sigma-vt", type=float, default=0.01, help="σ of the threshold shift (V)")
    parser.add_argument("--sigma-u", type=float, default=0.02, help="relative σ of the mobility")
    parser.add_argument("--save", metavar="FILE.npz", help="write delvto, factuo and period (.npz added if missing)")
    parser.add_argument("--out", default="monte_carlo.png", help="the histogram (.png added if there is no suffix)")
    parser.add_argument("--no-gradient", action="store_true", help="skip the gradient and its check")
    parser.add_argument("--periods", type=float, default=4.0, help="simulated time in estimated periods")
    parser.add_argument("--steps-per-stage", type=int, default=8, help="time steps per stage delay")
    parser.add_argument("--processes", type=int, default=1, help="1, or 2: each process simulates half the samples")
    parser.add_argument("--process-id", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    # The files as np.savez and matplotlib name them.
    if args.save is not None and not args.save.endswith(".npz"):
        args.save += ".npz"
    if not os.path.splitext(args.out)[1]:
        args.out = args.out.rstrip(".") + ".png"
    problem = check(args)
    if problem:
        raise SystemExit(f"monte_carlo.py: error: {problem}")
    return args


def check(args) -> str | None:
    """What is wrong with the arguments, in one line (None: nothing); in the
    launching process also whether --save and --out can be written."""
    if args.samples < 1:
        return f"--samples must be at least 1, got {args.samples}"
    if not (np.isfinite(args.sigma_vt) and np.isfinite(args.sigma_u)):
        return "--sigma-vt and --sigma-u must be finite numbers"
    if args.sigma_vt < 0 or args.sigma_u < 0:
        return "--sigma-vt and --sigma-u must not be negative"
    if args.steps_per_stage < 1:
        return f"--steps-per-stage must be at least 1, got {args.steps_per_stage}"
    if not (np.isfinite(args.periods) and args.periods > 0):
        return f"--periods must be a positive number, got {args.periods}"
    if args.stages < 3 or args.stages % 2 == 0:
        return f"--stages must be odd and at least 3, got {args.stages}"
    if args.processes not in (1, 2):
        return "--processes must be 1 or 2"
    if args.samples % args.processes:
        return f"{args.samples} samples cannot be split evenly over {args.processes} processes"
    if simulated_steps(args) < 1:
        return f"--periods {args.periods:g} is less than one time step"
    if args.psp and not REAL_MOSFET.is_file():
        return f"--psp needs {REAL_MOSFET}"
    # A mobility factor of zero or below would make a gain negative, which no
    # device has: refused rather than clipped, since clipping would bend the
    # distribution the statistics are taken from.
    _, factuo = draw(args)
    if np.any(factuo <= 0):
        sample, device = np.argwhere(factuo <= 0)[0]
        return (f"--sigma-u {args.sigma_u:g} draws a mobility factor of {factuo[sample, device]:.3g} "
                f"(sample {sample}, device {device}): a negative gain is not physical, take a smaller σ")
    if args.process_id is None:  # the launcher writes the files: found out now, not after the run
        import matplotlib.figure
        suffix = os.path.splitext(args.out)[1][1:].lower()
        if suffix not in matplotlib.figure.Figure().canvas.get_supported_filetypes():
            return f"--out {args.out}: matplotlib writes no '.{suffix}' files"
        for option, path in (("--save", args.save), ("--out", args.out)):
            problem = path is not None and unwritable(path)
            if problem:
                return f"{option} {path}: {problem}"
    return None


def unwritable(path: str) -> str | None:
    """Why `path` cannot be written (None: it can): opened for appending, and
    removed again if it was not there."""
    existed = os.path.lexists(path)
    try:
        with open(path, "ab"):
            pass
    except OSError as error:
        return error.strerror or str(error)
    if not existed:
        os.remove(path)
    return None


def simulated_steps(args) -> int:
    """The transient's time steps: --periods estimated periods of the ring."""
    return int(args.periods * 2 * args.stages * args.steps_per_stage)


def draw(args) -> tuple[np.ndarray, np.ndarray]:
    """(delvto, factuo), samples × devices: stage k's NMOS, then its PMOS."""
    rng = np.random.default_rng(args.seed)
    shape = (args.samples, 2 * args.stages)
    return rng.normal(0.0, args.sigma_vt, shape), 1.0 + rng.normal(0.0, args.sigma_u, shape)


def setup(psp: bool):
    """The model library, its load options, the cards, the supply and the stage delay."""
    if psp:  # an OSDI 0.3 library
        return REAL_MOSFET, dict(version=3), PSP_NMOS, PSP_PMOS, 1.2, PSP_STAGE_DELAY
    return PACKAGED_MOSFET, {}, NMOS, PMOS, 1.8, STAGE_DELAY


def ring(stages: int, psp: bool = False, cards=None, vdd: float | None = None, **options) -> cc.Circuit:
    """The ring: inverter k (devices mn<k>, mp<k>; terminals d, g, s, b)
    drives node n<k> from n<k-1>, supplied by the source vdd. It starts
    (``uic``) from alternating high and low nodes: with an odd count one
    pair disagrees. ``cards``: one parameter dict per device in the order
    mn0, mp0, mn1, ... instead of the cards."""
    path, load, nmos, pmos, nominal, _ = setup(psp)
    vdd = nominal if vdd is None else vdd
    cards = cards if cards is not None else [nmos, pmos] * stages
    c = cc.Circuit(f"{stages}-stage ring oscillator", **options)
    model = c.model(path, **load)
    c.voltage_source("vdd", "vdd", "0", dc=vdd)
    for k in range(stages):
        out, inp = f"n{k}", f"n{(k - 1) % stages}"
        c.device(f"mn{k}", model, [out, inp, "0", "0"], cards[2 * k])
        c.device(f"mp{k}", model, [out, inp, "vdd", "vdd"], cards[2 * k + 1])
    c.set_ic(vdd=vdd, **{f"n{k}": vdd * (k % 2 == 0) for k in range(stages)})
    return c


def mismatch(args, delvto, factuo, widths=None) -> tuple[cc.Circuit, cc.Samples]:
    """The ring (its cards' widths `widths` = (W_n, W_p) when given) and its
    samples: one per row of delvto/factuo, device column 2k stage k's NMOS,
    2k + 1 its PMOS."""
    _, _, nmos, pmos, _, _ = setup(args.psp)
    if widths is not None:
        nmos, pmos = dict(nmos, w=float(widths[0])), dict(pmos, w=float(widths[1]))
    names = [f"m{kind}{k}" for k in range(args.stages) for kind in "np"]
    cards = [nmos, pmos] * args.stages
    values = {}
    for d, (name, card) in enumerate(zip(names, cards)):
        if args.psp:
            values[name] = {"delvto": delvto[:, d], "factuo": factuo[:, d]}
        else:  # the packaged model's threshold magnitude and gain
            values[name] = {"vto": card["vto"] + delvto[:, d], "kp": card["kp"] * factuo[:, d]}
        computed = dict(values[name], **({"w": np.full(len(delvto), card["w"])} if widths is not None else {}))
        for parameter, column in computed.items():
            if np.isnan(column).any():
                raise ValueError(f"{parameter} came out NaN for device {d} of sample "
                                 f"{int(np.flatnonzero(np.isnan(column))[0])}; "
                                 "in a parameter row NaN would mean the model's default")
    return ring(args.stages, args.psp, cards), cc.Samples(len(delvto), devices=values)


def period(wave, step: float, threshold):
    """Mean period between rising crossings of `threshold`, the first one
    (start-up) left out; `wave[k]` is the value after step k + 1. Each
    crossing time comes from the cubic through the four samples around it
    (a few Newton steps from the straight line's root), so the period's
    derivatives do not jump with where the samples fall in the cycle, as a
    straight line's do. NaN with fewer than three crossings."""
    v0, v1 = wave[:-1], wave[1:]
    rising = (v0 < threshold) & (v1 >= threshold)
    count = jnp.sum(rising)
    j = jnp.nonzero(rising, size=wave.shape[0] - 1, fill_value=0)[0]
    padded = jnp.concatenate([wave[:1], wave, wave[-1:]])
    vm, va, vb, vp = (padded[j + k] for k in range(4))  # samples j-1, j, j+1, j+2

    def cubic(s):  # Lagrange on the nodes -1, 0, 1, 2, at s in [0, 1]
        return (-vm * s * (s - 1) * (s - 2) / 6 + va * (s + 1) * (s - 1) * (s - 2) / 2
                - vb * (s + 1) * s * (s - 2) / 2 + vp * (s + 1) * s * (s - 1) / 6) - threshold

    s = (threshold - va) / (vb - va)
    for _ in range(4):
        s = s - cubic(s) / jax.jvp(cubic, (s,), (jnp.ones_like(s),))[1]
    crossings = step * (j + 1 + s)
    mean = (crossings[jnp.maximum(count - 1, 0)] - crossings[1]) / (count - 2)
    return jnp.where(count >= 3, mean, jnp.nan)


def periods_of(circuit: cc.Circuit, samples: cc.Samples | None, step: float, steps: int, vdd, params=None):
    """(period of every sample, converged per sample, failed count): the
    fixed-step backward-Euler transient from the alternating start."""
    r = cc.tran(circuit, step, steps * step, params, step=step, method="euler", uic=True, samples=samples)
    wave = r["v(n0)"]
    if samples is None:
        return period(wave, step, vdd / 2), r.converged, 0
    return jax.vmap(lambda w, v: period(w, step, v / 2))(wave, jnp.broadcast_to(vdd, wave.shape[:1])), \
        r.converged, r.extra["failed"]


def width_params(circuit: cc.Circuit, widths) -> dict:
    """Every device's width as an analysis parameter: W_n or W_p."""
    return {f"{d.name}.w": widths[0] if d.name.startswith("mn") else widths[1] for d in circuit.devices}


def mean_of(periods, converged):
    """The mean over the samples that converged and have a period."""
    ok = converged & jnp.isfinite(periods)
    return jnp.sum(jnp.where(ok, periods, 0.0)) / jnp.sum(ok)


def run(args, delvto, factuo):
    """The Monte Carlo of these samples: (periods, converged, timings, gradient or None)."""
    _, _, nmos, pmos, vdd, delay = setup(args.psp)
    step, steps = delay / args.steps_per_stage, simulated_steps(args)
    began = time.perf_counter()
    circuit, samples = mismatch(args, delvto, factuo)
    widths = jnp.asarray([nmos["w"], pmos["w"]], dtype=jnp.float64)

    def simulate(w):
        return periods_of(circuit, samples, step, steps, vdd, width_params(circuit, w))

    lowered = jax.jit(simulate).lower(widths)  # tracing sets the samples' devices up
    set_up = time.perf_counter()
    compiled = lowered.compile()
    compiled_at = time.perf_counter()
    periods, converged, failed = jax.block_until_ready(compiled(widths))
    finished = time.perf_counter()
    times = dict(setup=set_up - began, compile=compiled_at - set_up, simulate=finished - compiled_at, steps=steps)
    gradient = None
    if not args.no_gradient:
        def mean(w):
            return mean_of(*simulate(w)[:2])

        through = jax.jit(lambda w, t: jax.jvp(mean, (w,), (t,))[1])
        forward = [float(through(widths, jnp.eye(2)[k])) for k in range(2)]
        # Central differences: the widths stepped by 0.1% in the devices' cards, the same samples.
        fd = []
        for k in range(2):
            h = 1e-3 * float(widths[k])
            means = []
            for sign in (1, -1):
                stepped = np.asarray(widths).copy()
                stepped[k] += sign * h
                other, other_samples = mismatch(args, delvto, factuo, stepped)
                means.append(float(mean_of(*periods_of(other, other_samples, step, steps, vdd)[:2])))
            fd.append((means[0] - means[1]) / (2 * h))
        gradient = np.asarray(forward), np.asarray(fd)
    return np.asarray(periods), np.asarray(converged), times, gradient


def report(args, periods, converged, times, gradient, delvto, factuo):
    ok = converged & np.isfinite(periods)
    finite = periods[ok]
    mean = float(np.mean(finite)) if finite.size else float("nan")
    sigma = float(np.std(finite, ddof=1)) if finite.size > 1 else 0.0
    model = "PSP 103" if args.psp else "packaged MOSFET"
    print(f"Monte Carlo of a {args.stages}-stage ring oscillator ({model}), {args.samples} samples, "
          f"σ(VT) {args.sigma_vt * 1e3:g} mV, σ(u) {args.sigma_u * 100:g}%, {times['steps']} steps")
    failed = int(np.sum(~converged))
    if failed:
        print(f"  {failed} samples failed to converge: left out of the statistics and the gradient")
    if np.sum(converged & ~np.isfinite(periods)):
        print(f"  {int(np.sum(converged & ~np.isfinite(periods)))} samples had too few crossings for a period: "
              "simulate longer")
    print(f"  period mean {mean * 1e12:.3f} ps, σ {sigma * 1e12:.3f} ps ({sigma / mean * 100:.2f}%) "
          f"over {finite.size} samples")
    print(f"  run time {times['setup'] + times['compile'] + times['simulate']:.2f} s: set-up "
          f"{times['setup']:.2f} s, compilation {times['compile']:.2f} s, simulation {times['simulate']:.2f} s "
          f"({args.samples / times['simulate']:.1f} samples/s)")
    if gradient is not None:
        for name, d, f in zip(("W_n", "W_p"), *gradient):
            print(f"  d(mean period)/d({name}) {d * 1e-6 * 1e12:+.6f} ps/um through the transient, "
                  f"{f * 1e-6 * 1e12:+.6f} ps/um by finite differences (relative difference {abs(d / f - 1):.1e})")
    if args.save:
        np.savez(args.save, delvto=delvto, factuo=factuo, period=periods, converged=converged)
        print(f"  samples written to {args.save}")

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6, 3.5))
    ax.hist(finite * 1e12, bins=max(5, min(50, finite.size // 5)), color="tab:blue", alpha=0.8)
    ax.axvline(mean * 1e12, color="k", label=f"mean {mean * 1e12:.2f} ps")
    for s in (-1, 1):
        ax.axvline((mean + s * sigma) * 1e12, color="k", ls="--", label="±σ" if s < 0 else None)
    ax.set_xlabel("period (ps)")
    ax.set_ylabel("samples")
    ax.set_title(f"{args.stages}-stage ring, {args.samples} samples: σ {sigma * 1e12:.2f} ps")
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(args.out, dpi=120)
    print(f"  plot written to {args.out}")
    return mean, sigma


def launch(args, argv):
    """Runs each process's share of the samples in a worker and joins them in order."""
    env = dict(os.environ, JAX_PLATFORMS="cpu")
    workers = [subprocess.Popen([sys.executable, __file__, *argv, "--no-gradient", "--process-id", str(i)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
               for i in range(args.processes)]
    began, parts, times = time.perf_counter(), [], None
    for process in workers:
        out, err = process.communicate(timeout=3600)
        if process.returncode != 0:
            raise SystemExit(f"worker failed:\n{err[-3000:]}")
        lines = dict(line.split(" ", 1) for line in out.splitlines() if " " in line)
        parts.append((np.frombuffer(bytes.fromhex(lines["periods"]), np.float64),
                      np.frombuffer(bytes.fromhex(lines["converged"]), np.bool_)))
        times = times or {k: int(v) if k == "steps" else float(v)
                          for k, v in (kv.split("=") for kv in lines["times"].split())}
    times["simulate"] = time.perf_counter() - began - times["setup"] - times["compile"]
    return np.concatenate([p for p, _ in parts]), np.concatenate([c for _, c in parts]), times


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    args = parse(argv)
    jax.config.update("jax_enable_x64", True)
    delvto, factuo = draw(args)
    if args.process_id is not None:  # a worker: its share's periods to the launcher
        share = args.samples // args.processes
        mine = slice(args.process_id * share, (args.process_id + 1) * share)
        periods, converged, times, _ = run(args, delvto[mine], factuo[mine])
        print("periods", periods.astype(np.float64).tobytes().hex())
        print("converged", converged.astype(np.bool_).tobytes().hex())
        print("times", " ".join(f"{k}={v}" for k, v in times.items()), flush=True)
        return None
    if args.processes > 1:
        periods, converged, times = launch(args, argv)
        gradient = None
        if not args.no_gradient:
            print("  (the gradient is taken in one process: run without --processes for it)")
    else:
        periods, converged, times, gradient = run(args, delvto, factuo)
    return periods, report(args, periods, converged, times, gradient, delvto, factuo), gradient


if __name__ == "__main__":
    main()

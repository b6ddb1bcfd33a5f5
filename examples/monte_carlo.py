"""Monte Carlo of a CMOS ring oscillator's period under device mismatch, as one JAX program.

Every transistor of every sample gets its own threshold shift and mobility
factor: with PSP 103 (--psp) the instance parameters DELVTO, normal with
σ = --sigma-vt volts, and FACTUO = 1 + normal with σ = --sigma-u; with the
packaged MOSFET its threshold (vto) shifted and its gain (kp) scaled alike.
A --sigma-u that draws a factor of zero or below (a negative gain) is refused.
All samples' devices are set up as one batch (`corvel.jax.SampleBatch`), and
the ring example's transient, written for one circuit, is mapped over the
samples with `jax.vmap`: every Newton iteration makes one evaluation call for
every sample's devices and factorises every sample's matrix in lockstep
(`corvel.jax.LockstepLU`, one pivot order). The samples are split over the
host's cores (--cores, each core its own devices and solves) and, with
--processes 2, over two processes with `jax.distributed`; each core takes
its samples at most --per-handle (64) at a time, so that their data stays
in the caches (`corvel.jax.map_samples`).

Prints the mean and σ of the period and the run time split into compilation
and simulation, and draws a histogram. Then (unless --no-gradient) the
gradient of the mean period with respect to the NMOS and PMOS widths,
forward mode through the mapped transient, checked against central finite
differences of the whole Monte Carlo with the same samples.

Run it with:  python examples/monte_carlo.py [--psp] [--stages 11] [--samples 256] [--seed 0]
              [--sigma-vt 0.01] [--sigma-u 0.02] [--save FILE.npz] [--out monte_carlo.png] [--no-gradient]
              [--cores N] [--processes 1|2] [--per-handle 64]
"""

from __future__ import annotations

import argparse
import os
import pathlib
import socket
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).parent))

import jax  # noqa: E402
import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402
from jax.sharding import PartitionSpec as P  # noqa: E402

import corvel.jax  # noqa: E402
from circuit import PACKAGED_MOSFET, REAL_MOSFET, Circuit, param_rows, transient  # noqa: E402
from inverter import NMOS, PMOS, PSP_NMOS, PSP_PMOS  # noqa: E402
from ring_oscillator import PSP_STAGE_DELAY, STAGE_DELAY, period, ring, start  # noqa: E402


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
    parser.add_argument("--cores", type=int, default=len(os.sched_getaffinity(0)),
                        help="CPU devices the samples are split over (default: every core)")
    parser.add_argument("--processes", type=int, default=1, help="1, or 2 with jax.distributed")
    parser.add_argument("--per-handle", type=int, default=64,
                        help="samples a core simulates at a time, at most (their data stays in the caches)")
    parser.add_argument("--process-id", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--port", type=int, help=argparse.SUPPRESS)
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
    if args.processes not in (1, 2) or args.cores < 1 or args.per_handle < 1:
        return "--processes must be 1 or 2, --cores and --per-handle at least 1"
    split = args.processes * (1 if args.processes > 1 else args.cores)
    if args.samples % split:
        return f"{args.samples} samples cannot be split evenly over {split} shards"
    if args.processes > 1:
        # Each process's samples are its part of global arrays: no padding in its handles.
        share = args.samples // args.processes
        if share % -(-share // args.per_handle):
            return (f"with --processes {args.processes}, a process's {share} samples must fill "
                    f"handles of at most --per-handle {args.per_handle} evenly")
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


def setup(args):
    """The model library, its options, the cards, the supply and the time step."""
    if args.psp:  # an OSDI 0.3 library
        return REAL_MOSFET, dict(version=3, gmin=1e-12), PSP_NMOS, PSP_PMOS, 1.2, PSP_STAGE_DELAY
    return PACKAGED_MOSFET, {}, NMOS, PMOS, 1.8, STAGE_DELAY


def sampled_ring(args, delvto, factuo, widths=None, **extra) -> Circuit:
    """The ring with one copy per row of delvto/factuo; `widths` (W_n, W_p)
    replace the cards' widths."""
    path, options, nmos, pmos, _, _ = setup(args)
    if widths is not None:
        nmos, pmos = dict(nmos, w=float(widths[0])), dict(pmos, w=float(widths[1]))
    model = corvel.jax.load(path, analysis="tran", version=options.get("version", 4))
    rows = np.repeat(param_rows(model, [nmos, pmos] * args.stages)[None], len(delvto), axis=0)
    if args.psp:
        rows[..., model.param_index("delvto")] = delvto
        rows[..., model.param_index("factuo")] = factuo
    else:  # the packaged model's threshold magnitude and gain
        rows[..., model.param_index("vto")] += delvto
        rows[..., model.param_index("kp")] *= factuo
    # NaN in a row is the model's default: a computed value that came out NaN
    # (a NaN draw or width, a card without the parameter) must not become one.
    computed = ["delvto", "factuo"] if args.psp else ["vto", "kp"]
    for name in computed + ["w"] * (widths is not None):
        column = rows[..., model.param_index(name)]
        if np.isnan(column).any():
            sample, device = np.argwhere(np.isnan(column))[0]
            raise ValueError(f"{name} came out NaN for device {device} of sample {sample}; "
                             "in a parameter row NaN would mean the model's default")
    return ring(path, args.stages, nmos, pmos, params=rows, **options, **extra)


def width_tangents(circuit: Circuit, volts, inputs):
    """The tangents of the devices' residuals along the widths (inputs W_n,
    W_p after the supply): nothing when the widths are not given."""
    if inputs.shape[0] == 0:
        return None
    is_n = np.arange(circuit.devices) % 2 == 0
    res = circuit.batch.residual(volts, differentiable={"w": jnp.where(is_n, inputs[0], inputs[1])})
    return (res.currents - jax.lax.stop_gradient(res.currents),
            res.charges - jax.lax.stop_gradient(res.charges))


def simulation(circuit: Circuit, args, mesh=None):
    """A function of (batch, starting points, widths or an empty array)
    giving every sample's period: the ring example's transient and period
    for one sample, mapped over a handle's samples, the handles split over
    the mesh's devices when given and taken one after the other on each
    (`corvel.jax.map_samples`). Also the starting points and the steps."""
    _, _, _, _, vdd, delay = setup(args)
    step = delay / args.steps_per_stage
    steps = simulated_steps(args)
    node = circuit.index("n0")
    x0 = start(circuit, args.stages, vdd)
    path, options, nmos, pmos, _, _ = setup(args)
    circuit.keep_pivots(x0, [vdd], step, on=ring(path, args.stages, nmos, pmos, **options))
    starts = jnp.broadcast_to(x0, (circuit.samples,) + x0.shape)

    def local(batch, starts, widths):
        mine = circuit.with_batch(batch)

        def one(x0):
            u = jnp.concatenate([jnp.asarray([vdd]), widths])
            wave, _ = transient(mine, x0, u, step, steps, probes=[node])
            return period(wave[:, 0], step, vdd / 2)[0]

        return jax.vmap(one)(starts)

    # Split over the mesh's devices, each device's samples a handle at a time.
    def split(batch, starts, widths):
        return corvel.jax.map_samples(local, batch, (starts,), (widths,), mesh=mesh)

    return split, starts, steps


def worker_mesh(args):
    """The mesh the samples are split over: --cores of this host's CPU
    devices, or one device per process with --processes 2 (None: one device)."""
    if args.processes > 1:
        jax.distributed.initialize(f"127.0.0.1:{args.port}", num_processes=args.processes,
                                   process_id=args.process_id)
        devices = jax.devices()
    else:
        devices = jax.devices()[:args.cores]
    if len(devices) == 1 or args.samples % len(devices):
        return None
    return jax.sharding.Mesh(np.asarray(devices), ("s",))


def run(args):
    """The Monte Carlo of this process's samples: (periods of all samples
    this process holds, timings, gradient or None)."""
    try:
        jax.config.update("jax_num_cpu_devices", 1 if args.processes > 1 else args.cores)
    except RuntimeError:  # JAX already runs (called from Python): its devices as they are
        pass
    mesh = worker_mesh(args)
    delvto, factuo = draw(args)
    mine = slice(None)
    if args.processes > 1:
        share = args.samples // args.processes
        mine = slice(args.process_id * share, (args.process_id + 1) * share)
    devices = 1 if mesh is None or args.processes > 1 else mesh.size
    shards = corvel.jax.sample_shards(len(delvto[mine]), devices, args.per_handle)
    began = time.perf_counter()
    circuit = sampled_ring(args, delvto[mine], factuo[mine], shards=shards)
    f, starts, steps = simulation(circuit, args, mesh)
    batch = circuit.batch
    if args.processes > 1:  # this process's samples as its part of global arrays
        on_samples = jax.sharding.NamedSharding(mesh, P("s"))
        batch, starts = jax.tree_util.tree_map(
            lambda a: jax.make_array_from_process_local_data(on_samples, np.asarray(a)), (batch, starts))
    set_up = time.perf_counter()
    no_widths = jnp.zeros(0)
    compiled = jax.jit(f).lower(batch, starts, no_widths).compile()
    compiled_at = time.perf_counter()
    periods = compiled(batch, starts, no_widths)
    periods = np.concatenate([np.asarray(s.data) for s in periods.addressable_shards]) \
        if args.processes > 1 else np.asarray(periods)
    finished = time.perf_counter()
    times = dict(setup=set_up - began, compile=compiled_at - set_up, simulate=finished - compiled_at,
                 steps=steps)

    gradient = None
    if not args.no_gradient:
        gradient = width_gradient(args, circuit, f, batch, starts, delvto[mine], factuo[mine], shards)
    return periods, times, gradient


def width_gradient(args, circuit, f, batch, starts, delvto, factuo, shards):
    """d(mean period)/d(W_n, W_p): forward mode through the mapped transient,
    and central differences of the whole Monte Carlo (new batches with the
    widths stepped by 0.1%, the same samples and compiled program)."""
    _, _, nmos, pmos, _, _ = setup(args)
    widths = jnp.asarray([nmos["w"], pmos["w"]], dtype=jnp.float64)
    circuit.add_residual_terms(width_tangents)

    def mean(batch, w):
        return jnp.mean(f(batch, starts, w))

    jvp = jax.jit(lambda batch, w, t: jax.jvp(lambda w: mean(batch, w), (w,), (t,))[1])
    through = [float(jvp(batch, widths, jnp.eye(2)[k])) for k in range(2)]
    plain = jax.jit(lambda batch: mean(batch, jnp.zeros(0)))
    fd = []
    for k in range(2):
        h = 1e-3 * float(widths[k])
        means = []
        for sign in (1, -1):
            stepped = np.asarray(widths).copy()
            stepped[k] += sign * h
            other = sampled_ring(args, delvto, factuo, stepped, shards=shards)
            means.append(float(plain(other.batch)))
            other.batch.free()
        fd.append((means[0] - means[1]) / (2 * h))
    return np.asarray(through), np.asarray(fd)


def report(args, periods, times, gradient, delvto, factuo):
    finite = periods[np.isfinite(periods)]
    mean, sigma = float(np.mean(finite)), float(np.std(finite, ddof=1)) if finite.size > 1 else 0.0
    model = "PSP 103" if args.psp else "packaged MOSFET"
    print(f"Monte Carlo of a {args.stages}-stage ring oscillator ({model}), {args.samples} samples, "
          f"σ(VT) {args.sigma_vt * 1e3:g} mV, σ(u) {args.sigma_u * 100:g}%, {times['steps']} steps")
    if finite.size < periods.size:
        print(f"  {periods.size - finite.size} samples had too few crossings for a period: simulate longer")
    print(f"  period mean {mean * 1e12:.3f} ps, σ {sigma * 1e12:.3f} ps ({sigma / mean * 100:.2f}%)")
    print(f"  run time {times['setup'] + times['compile'] + times['simulate']:.2f} s: set-up "
          f"{times['setup']:.2f} s, compilation {times['compile']:.2f} s, simulation {times['simulate']:.2f} s "
          f"({args.samples / times['simulate']:.1f} samples/s)")
    if gradient is not None:
        for name, d, f in zip(("W_n", "W_p"), *gradient):
            print(f"  d(mean period)/d({name}) {d * 1e-6 * 1e12:+.6f} ps/um through the transient, "
                  f"{f * 1e-6 * 1e12:+.6f} ps/um by finite differences (relative difference {abs(d / f - 1):.1e})")
    if args.save:
        np.savez(args.save, delvto=delvto, factuo=factuo, period=periods)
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


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def launch(args, argv):
    """Starts the worker processes and joins their samples in order."""
    port = free_port()
    env = dict(os.environ, JAX_PLATFORMS="cpu")
    env.pop("XLA_FLAGS", None)
    began = time.perf_counter()
    workers = [subprocess.Popen([sys.executable, __file__, *argv, "--process-id", str(i), "--port", str(port)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
               for i in range(args.processes)]
    parts, times = [], None
    for process in workers:
        out, err = process.communicate(timeout=3600)
        if process.returncode != 0:
            raise SystemExit(f"worker failed:\n{err[-3000:]}")
        lines = dict(line.split(" ", 1) for line in out.splitlines() if " " in line)
        parts.append(np.frombuffer(bytes.fromhex(lines["periods"]), np.float64))
        times = times or {k: int(v) if k == "steps" else float(v)
                          for k, v in (kv.split("=") for kv in lines["times"].split())}
    times["simulate"] = time.perf_counter() - began - times["setup"] - times["compile"]
    return np.concatenate(parts), times


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    args = parse(argv)
    jax.config.update("jax_enable_x64", True)
    if args.process_id is not None:  # a worker: its samples' periods to the launcher
        periods, times, _ = run(args)
        print("periods", periods.tobytes().hex())
        print("times", " ".join(f"{k}={v}" for k, v in times.items()), flush=True)
        jax.distributed.shutdown()
        return None
    if args.processes > 1:
        periods, times = launch(args, argv + ["--no-gradient"])
        gradient = None
        if not args.no_gradient:
            print("  (the gradient is taken in one process: run without --processes for it)")
    else:
        periods, times, gradient = run(args)
    delvto, factuo = draw(args)
    return periods, report(args, periods, times, gradient, delvto, factuo), gradient


if __name__ == "__main__":
    main()

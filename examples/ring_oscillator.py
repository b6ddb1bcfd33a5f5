"""Transient of a CMOS ring oscillator, solved in JAX with corvel.circuit.

An odd number of inverters in a loop, started from alternating node voltages
(initial conditions, no operating point); fixed time steps (backward Euler
by default) inside one `corvel.circuit.tran`. The period is measured from the
waveform (rising crossings of VDD/2) and its sensitivity to the supply,
d(period)/d(VDD), comes from jax.grad through the whole transient. Uses the
MOSFET model that ships with corvel, or with --psp
psp103_nqs.osdi (PSP 103 compiled with OpenVAF, not shipped with
corvel: set CORVEL_SHARED_MODELS to the folder that holds it).

Run it with:  python examples/ring_oscillator.py [--stages 11] [--vdd 1.8] [--psp] [--out ring.png]
"""

import argparse
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).parent))

import jax  # noqa: E402

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402

import corvel.circuit as cc  # noqa: E402
from inverter import NMOS, PMOS, PSP_NMOS, PSP_PMOS, mosfet  # noqa: E402
from shared_models import REAL_MOSFET  # noqa: E402

# Stage delays of the packaged cards and of PSP's defaults (no load), for
# picking a time step.
STAGE_DELAY, PSP_STAGE_DELAY = 12e-12, 2e-12


def ring(stages: int, psp: bool = False, vdd: float | None = None, nmos: dict | None = None,
         pmos: dict | None = None, **options) -> cc.Circuit:
    """Inverter k (transistors mn{k}, mp{k}; terminals d, g, s, b) drives
    node n{k} from node n{k-1}; the supply is source vdd. Starts (initial
    conditions) from alternating high and low nodes: with an odd count one
    pair disagrees. `nmos`, `pmos`: cards instead of the default ones."""
    if stages < 3 or stages % 2 == 0:
        raise ValueError("a ring oscillator needs an odd number of stages, at least 3")
    vdd = vdd or (1.2 if psp else 1.8)
    c = cc.Circuit(f"{stages}-stage ring oscillator", temp=26.85, **options)  # 300 K
    model = mosfet(c, psp)
    nmos = nmos or (PSP_NMOS if psp else NMOS)
    pmos = pmos or (PSP_PMOS if psp else PMOS)
    c.voltage_source("vdd", "vdd", "0", dc=vdd)
    for k in range(stages):
        out, inp = f"n{k}", f"n{(k - 1) % stages}"
        c.device(f"mn{k}", model, [out, inp, "0", "0"], nmos)
        c.device(f"mp{k}", model, [out, inp, "vdd", "vdd"], pmos)
    c.set_ic(vdd=vdd, **{f"n{k}": vdd * (k % 2 == 0) for k in range(stages)})
    return c


def period(wave, step: float, threshold):
    """Mean period between rising crossings of `threshold`, the first one
    (start-up) left out. Each crossing time comes from the cubic through the
    four samples around it (a few Newton steps from the straight line's
    root), so the result is differentiable with respect to the waveform and
    the threshold. A straight line would do for the period, but its error
    depends on where the samples fall in the cycle, which moves with the
    parameters, and so does its derivative: over 3 to 12 simulated periods
    (packaged MOSFET, 11 stages) d(period)/d(VDD) came out between -177 and
    -238 ps/V from straight lines, between -233 and -249 ps/V from cubics,
    against -242.5 ps/V from finite differences over ±0.005 to ±0.05 V.
    NaN with fewer than three crossings."""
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
    crossings = step * (j + 1 + s)  # wave[k] is the value after step k + 1
    mean = (crossings[count - 1] - crossings[1]) / (count - 2)
    return jnp.where(count >= 3, mean, jnp.nan), count


def transient(circuit: cc.Circuit, step: float, steps: int, params: dict, method: str = "euler",
              solver: str = "auto"):
    """`steps` fixed steps of `step` from the initial conditions: the
    result's rows are the points after each step."""
    return cc.tran(circuit, step, steps * step, params, uic=True, step=step, method=method, solver=solver)


def simulate(circuit: cc.Circuit, step: float, steps: int, method: str = "euler", solver: str = "auto"):
    """A jitted function of the supply: the period, d(period)/d(VDD) (jax.grad
    through the whole transient), and (the waveform of node n0, the Newton
    iterations of the whole transient, the number of rising crossings)."""

    def run(vdd):
        r = transient(circuit, step, steps, {"vdd": vdd}, method, solver)
        wave = r["v(n0)"]
        t, count = period(wave, step, vdd / 2)
        return t, (wave, r.extra["iterations"], count)

    @jax.jit
    def with_sensitivity(vdd):
        (t, aux), dt = jax.value_and_grad(run, has_aux=True)(vdd)
        return t, dt, aux

    return with_sensitivity


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stages", type=int, default=11)
    parser.add_argument("--vdd", type=float, help="supply (default 1.8 V, 1.2 V with --psp)")
    parser.add_argument("--periods", type=float, default=4.0, help="simulated time in estimated periods")
    parser.add_argument("--steps-per-stage", type=int, default=8, help="time steps per stage delay")
    parser.add_argument("--stage-delay", type=float, help="estimated stage delay in seconds, sets the time step")
    parser.add_argument("--method", choices=["euler", "trap", "gear"], default="euler",
                        help="integration method of the fixed steps")
    parser.add_argument("--psp", action="store_true", help=f"use {REAL_MOSFET}")
    parser.add_argument("--out", default="ring_oscillator.png")
    args = parser.parse_args(argv)

    args.vdd = args.vdd or (1.2 if args.psp else 1.8)
    circuit = ring(args.stages, args.psp, args.vdd)
    step = (args.stage_delay or (PSP_STAGE_DELAY if args.psp else STAGE_DELAY)) / args.steps_per_stage
    steps = int(args.periods * 2 * args.stages * args.steps_per_stage)
    run = simulate(circuit, step, steps, args.method)
    began = time.perf_counter()
    compiled = run.lower(jnp.asarray(args.vdd)).compile()
    compiled_at = time.perf_counter()
    t, dt, (wave, iterations, count) = compiled(jnp.asarray(args.vdd))
    t, dt, wave, iterations = float(t), float(dt), np.asarray(wave), int(iterations)
    finished = time.perf_counter()

    print(f"ring oscillator, {args.stages} stages, VDD = {args.vdd} V, {len(circuit.nodes())} nodes")
    print(f"  {steps} {args.method} steps of {step * 1e12:.2f} ps, "
          f"{iterations} Newton iterations ({iterations / steps:.2f} per step)")
    if count < 3:
        print(f"  only {int(count)} rising crossings, too few for a period: simulate longer (--periods)")
        dt = float("nan")
    print(f"  period           {t * 1e12:.2f} ps ({int(count)} rising crossings)")
    print(f"  d(period)/d(VDD) {dt * 1e12:.2f} ps/V")
    print(f"  run time         {finished - began:.2f} s: compilation {compiled_at - began:.2f} s, "
          f"simulation {finished - compiled_at:.2f} s")

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 3.5))
    ax.plot(np.arange(1, steps + 1) * step * 1e9, wave)
    ax.set_xlabel("time (ns)")
    ax.set_ylabel("V(n0) (V)")
    ax.set_title(f"{args.stages}-stage ring oscillator: period {t * 1e12:.1f} ps, "
                 f"d(period)/d(VDD) {dt * 1e12:.1f} ps/V")
    fig.tight_layout()
    fig.savefig(args.out, dpi=120)
    print(f"  plot written to {args.out}")
    return t, dt


if __name__ == "__main__":
    main()

"""Transient of a CMOS ring oscillator, solved in JAX on corvel.

An odd number of inverters in a loop, started from alternating node voltages;
backward Euler steps inside jax.lax.scan with Newton at every step. The
period is measured from the waveform (rising crossings of VDD/2) and its
sensitivity to the supply, d(period)/d(VDD), comes from differentiating the
whole transient (forward mode, jax.jvp). Uses the MOSFET model that ships
with corvel, or the real PSP 103 library with --psp when it is present.

Run it with:  python examples/ring_oscillator.py [--stages 11] [--vdd 1.8] [--psp] [--out ring.png]
"""

import argparse
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).parent))

import jax  # noqa: E402
import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402

from circuit import PACKAGED_MOSFET, REAL_MOSFET, Circuit, transient  # noqa: E402
from inverter import NMOS, PMOS, PSP_NMOS, PSP_PMOS  # noqa: E402

# Stage delays of the packaged cards and of PSP's defaults (no load), for
# picking a time step.
STAGE_DELAY, PSP_STAGE_DELAY = 12e-12, 2e-12


def ring(model: pathlib.Path, stages: int, nmos: dict, pmos: dict, params=None, **options) -> Circuit:
    """Inverter k drives node k from node k-1; terminals d, g, s, b. Devices
    alternate: stage k's n-channel, then its p-channel transistor. `params`:
    parameter rows to use instead of the cards (samples, say)."""
    if stages < 3 or stages % 2 == 0:
        raise ValueError("a ring oscillator needs an odd number of stages, at least 3")
    terminals, cards = [], []
    for k in range(stages):
        out, inp = f"n{k}", f"n{(k - 1) % stages}"
        terminals += [(out, inp, "0", "0"), (out, inp, "vdd", "vdd")]
        cards += [nmos, pmos]
    return Circuit(model, terminals, cards if params is None else params, sources=["vdd"], **options)


def start(circuit: Circuit, stages: int, vdd):
    """Alternating high and low nodes: with an odd count one pair disagrees."""
    x0 = jnp.zeros(circuit.num_unknowns)
    high = circuit.index([f"n{k}" for k in range(0, stages, 2)])
    return x0.at[high].set(vdd)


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
        s = s - cubic(s) / _slope(cubic, s)
    crossings = step * (j + 1 + s)  # wave[k] is the value after step k + 1
    mean = (crossings[count - 1] - crossings[1]) / (count - 2)
    return jnp.where(count >= 3, mean, jnp.nan), count


def _slope(f, s):
    """df/ds of an elementwise f."""
    return jax.jvp(f, (s,), (jnp.ones_like(s),))[1]


def simulate(circuit: Circuit, stages: int, step: float, steps: int, vdd: float | None = None):
    """A jitted function of the supply: the period, d(period)/d(VDD) (forward
    mode through the whole transient), and (the waveform of node n0, the
    Newton iterations of each step, the number of rising crossings). With
    `vdd`, the sparse solves keep pivots chosen on the circuit's matrix at
    the start with that supply."""
    node = circuit.index("n0")
    if vdd is not None:
        circuit.keep_pivots(start(circuit, stages, vdd), [vdd], step)

    def run(vdd):
        wave, iterations = transient(circuit, start(circuit, stages, vdd), jnp.stack([vdd]), step, steps,
                                     probes=[node])
        t, count = period(wave[:, 0], step, vdd / 2)
        return t, (wave[:, 0], iterations, count)

    @jax.jit
    def with_sensitivity(vdd):
        t, dt, aux = jax.jvp(run, (vdd,), (jnp.ones_like(vdd),), has_aux=True)
        return t, dt, aux

    return with_sensitivity


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stages", type=int, default=11)
    parser.add_argument("--vdd", type=float, help="supply (default 1.8 V, 1.2 V with --psp)")
    parser.add_argument("--periods", type=float, default=4.0, help="simulated time in estimated periods")
    parser.add_argument("--steps-per-stage", type=int, default=8, help="time steps per stage delay")
    parser.add_argument("--stage-delay", type=float, help="estimated stage delay in seconds, sets the time step")
    parser.add_argument("--psp", action="store_true", help=f"use {REAL_MOSFET}")
    parser.add_argument("--out", default="ring_oscillator.png")
    args = parser.parse_args(argv)

    if args.psp:  # an OSDI 0.3 library
        circuit = ring(REAL_MOSFET, args.stages, PSP_NMOS, PSP_PMOS, version=3, gmin=1e-12)
    else:
        circuit = ring(PACKAGED_MOSFET, args.stages, NMOS, PMOS)
    args.vdd = args.vdd or (1.2 if args.psp else 1.8)
    step = (args.stage_delay or (PSP_STAGE_DELAY if args.psp else STAGE_DELAY)) / args.steps_per_stage
    steps = int(args.periods * 2 * args.stages * args.steps_per_stage)
    run = simulate(circuit, args.stages, step, steps, args.vdd)
    began = time.perf_counter()
    compiled = run.lower(jnp.asarray(args.vdd)).compile()
    compiled_at = time.perf_counter()
    t, dt, (wave, iterations, count) = compiled(jnp.asarray(args.vdd))
    t, dt, wave, iterations = float(t), float(dt), np.asarray(wave), np.asarray(iterations)
    finished = time.perf_counter()

    print(f"ring oscillator, {args.stages} stages, VDD = {args.vdd} V, "
          f"{circuit.num_unknowns} unknowns, {'sparse' if circuit.sparse else 'dense'} Jacobian")
    print(f"  {steps} backward Euler steps of {step * 1e12:.2f} ps, "
          f"{iterations.sum()} Newton iterations ({iterations.mean():.2f} per step, max {iterations.max()})")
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

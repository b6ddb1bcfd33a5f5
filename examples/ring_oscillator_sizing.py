"""Sizing a CMOS ring oscillator with derivatives with respect to transistor
widths, through the whole transient.

d(period)/d(W_n) and d(period)/d(W_p) come from jax.grad of the ring
oscillator example's fixed-step transient with respect to the devices'
widths, passed to `corvel.circuit.tran` as device parameters ("mn0.w", ...:
their values are the devices' own, they carry the derivatives). They are
checked against central finite differences of full transients, and a few
gradient steps then bring the period to a target 10% away.

Reuses ring_oscillator.py's ring(), transient() and period().

Run it with:  python examples/ring_oscillator_sizing.py [--stages 5] [--target 1.1] [--out sizing.png]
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

from inverter import NMOS, PMOS  # noqa: E402
from ring_oscillator import STAGE_DELAY, period, ring, transient  # noqa: E402


def measure(stages: int, widths, vdd: float, step: float, steps: int, gradient: bool = False):
    """The period at these widths (W_n, W_p) and, with `gradient`, its
    derivatives with respect to them (every n-channel device shares W_n,
    every p-channel one W_p)."""
    w_n, w_p = (float(w) for w in widths)
    circuit = ring(stages, vdd=vdd, nmos=dict(NMOS, w=w_n), pmos=dict(PMOS, w=w_p))

    def run(w):
        params = {"vdd": vdd}
        params.update({f"mn{k}.w": w[0] for k in range(stages)})
        params.update({f"mp{k}.w": w[1] for k in range(stages)})
        return period(transient(circuit, step, steps, params)["v(n0)"], step, vdd / 2)[0]

    w = jnp.asarray([w_n, w_p])
    if not gradient:
        return float(jax.jit(run)(w)), None
    t, grad = jax.jit(jax.value_and_grad(run))(w)
    return float(t), np.asarray(grad)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stages", type=int, default=5)
    parser.add_argument("--vdd", type=float, default=1.8)
    parser.add_argument("--periods", type=float, default=3.0, help="simulated time in estimated periods")
    parser.add_argument("--steps-per-stage", type=int, default=6)
    parser.add_argument("--target", type=float, default=1.1, help="target period / starting period")
    parser.add_argument("--iterations", type=int, default=4, help="gradient steps at most")
    parser.add_argument("--out", default="ring_oscillator_sizing.png")
    args = parser.parse_args(argv)

    step = STAGE_DELAY / args.steps_per_stage
    # Long enough for the slower of the start and the target.
    steps = int(args.periods * max(1.0, args.target) * 2 * args.stages * args.steps_per_stage)
    widths = np.array([NMOS["w"], PMOS["w"]])
    began = time.perf_counter()
    t0, grad = measure(args.stages, widths, args.vdd, step, steps, gradient=True)
    dt_n, dt_p = grad
    # Central differences of full transients, each width stepped by 0.1%.
    fd = []
    for k in range(2):
        h = 1e-3 * widths[k]
        up, down = widths.copy(), widths.copy()
        up[k] += h
        down[k] -= h
        fd.append((measure(args.stages, up, args.vdd, step, steps)[0] -
                   measure(args.stages, down, args.vdd, step, steps)[0]) / (2 * h))
    print(f"ring oscillator, {args.stages} stages, {steps} steps of {step * 1e12:.2f} ps: "
          f"period {t0 * 1e12:.3f} ps")
    for name, d, f in (("W_n", dt_n, fd[0]), ("W_p", dt_p, fd[1])):
        print(f"  d(period)/d({name}) {d * 1e12 * 1e-6:+.6f} ps/um through the transient, "
              f"{f * 1e12 * 1e-6:+.6f} ps/um by finite differences (relative difference "
              f"{abs(d / f - 1):.1e})")

    # Gradient steps on the widths' logarithms towards the target period:
    # each the least step along the gradient that a linear model says reaches it.
    target = args.target * t0
    history = [(widths.copy(), t0)]
    t = t0
    for _ in range(args.iterations):
        g = grad * widths  # d(period)/d(log w)
        widths = widths * np.exp((target - t) * g / (g @ g))
        t, grad = measure(args.stages, widths, args.vdd, step, steps, gradient=True)
        history.append((widths.copy(), t))
        if abs(t / target - 1) < 1e-4:
            break
    elapsed = time.perf_counter() - began
    print(f"  target period {target * 1e12:.3f} ps ({args.target:g} x the start):")
    for k, (w, tk) in enumerate(history):
        print(f"    step {k}: W_n {w[0] * 1e6:.4f} um, W_p {w[1] * 1e6:.4f} um, period {tk * 1e12:.3f} ps "
              f"(off by {abs(tk / target - 1):.1e})")
    print(f"  run time {elapsed:.1f} s (compilations included)")

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6, 3.5))
    ax.plot([t * 1e12 for _, t in history], "o-", label="period")
    ax.axhline(target * 1e12, color="k", ls="--", label="target")
    ax.set_xlabel("gradient step")
    ax.set_ylabel("period (ps)")
    ax.set_title(f"{args.stages}-stage ring: sizing W_n, W_p to a target period")
    ax.legend()
    fig.tight_layout()
    fig.savefig(args.out, dpi=120)
    print(f"  plot written to {args.out}")
    return history, (float(dt_n), float(dt_p)), fd


if __name__ == "__main__":
    main()

"""A temperature × supply grid of the ring oscillator's period, as one JAX program.

The Monte Carlo example's ring for corners: every point of the grid is a
sample (`corvel.circuit.Samples`) with its own temperature, at which its
devices are set up, and its own supply (the source vdd's value), all in one
`corvel.circuit.tran`: one compiled program, one evaluation call per Newton
iteration for all corners.

Run it with:  python examples/corners.py [--stages 11] [--temperatures -40 27 125] [--supplies 1.6 1.8 2.0]
              [--psp] [--out corners.png]
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).parent))

import jax  # noqa: E402
import numpy as np  # noqa: E402

import corvel.circuit as cc  # noqa: E402
from monte_carlo import REAL_MOSFET, periods_of, ring, setup  # noqa: E402


def grid(stages: int, celsius, supplies, psp: bool = False, periods: float = 4.0, steps_per_stage: int = 8):
    """The period at every (temperature, supply) point: (len(celsius), len(supplies));
    NaN where a corner's transient failed or did not oscillate."""
    delay = setup(psp)[5]
    step = delay / steps_per_stage
    steps = int(periods * 2 * stages * steps_per_stage)
    celsius, supplies = np.asarray(celsius, dtype=np.float64), np.asarray(supplies, dtype=np.float64)
    vdd = np.tile(supplies, celsius.size)
    corners = cc.Samples(vdd.size, elements={"vdd": vdd}, temperature=np.repeat(celsius, supplies.size))
    found, _, _ = periods_of(ring(stages, psp), corners, step, steps, vdd)
    return np.asarray(found).reshape(celsius.size, supplies.size)


def main(argv=None):
    jax.config.update("jax_enable_x64", True)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stages", type=int, default=11)
    parser.add_argument("--temperatures", type=float, nargs="+", default=[-40.0, 27.0, 125.0], help="°C")
    parser.add_argument("--supplies", type=float, nargs="+", help="V (default 1.6 1.8 2.0, PSP 1.0 1.2 1.4)")
    parser.add_argument("--periods", type=float, default=4.0, help="simulated time in estimated periods")
    parser.add_argument("--steps-per-stage", type=int, default=8)
    parser.add_argument("--psp", action="store_true", help=f"use {REAL_MOSFET}")
    parser.add_argument("--out", default="corners.png")
    args = parser.parse_args(argv)
    if args.stages < 3 or args.stages % 2 == 0:
        raise SystemExit(f"corners.py: error: --stages must be odd and at least 3, got {args.stages}")
    supplies = args.supplies or ([1.0, 1.2, 1.4] if args.psp else [1.6, 1.8, 2.0])
    began = time.perf_counter()
    periods = grid(args.stages, args.temperatures, supplies, args.psp, args.periods, args.steps_per_stage)
    elapsed = time.perf_counter() - began
    print(f"ring oscillator, {args.stages} stages: period (ps) over {len(args.temperatures)} temperatures "
          f"x {len(supplies)} supplies, one program ({elapsed:.1f} s with compilation)")
    print("  T (°C) \\ VDD (V) " + "".join(f"{v:>10.2f}" for v in supplies))
    for t, row in zip(args.temperatures, periods):
        print(f"  {t:>16.1f} " + "".join(f"{p * 1e12:>10.2f}" for p in row))

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6, 3.5))
    for t, row in zip(args.temperatures, periods):
        ax.plot(supplies, row * 1e12, "o-", label=f"{t:g} °C")
    ax.set_xlabel("VDD (V)")
    ax.set_ylabel("period (ps)")
    ax.set_title(f"{args.stages}-stage ring oscillator corners")
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(args.out, dpi=120)
    print(f"  plot written to {args.out}")
    return periods


if __name__ == "__main__":
    main()

"""DC transfer curve of a CMOS inverter and its gain, solved in JAX on corvel.

Sweeps the input from 0 to VDD; every point is a Newton solve (started from
the previous point's solution) and its gain d(Vout)/d(Vin) comes from
jax.grad through the solve. Uses the MOSFET model that ships with corvel, or
the real PSP 103 library with --psp when it is present.

Run it with:  python examples/inverter.py [--points 81] [--vdd 1.8] [--psp] [--out inverter.png]
"""

import argparse
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))

import jax  # noqa: E402
import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402

from circuit import PACKAGED_MOSFET, REAL_MOSFET, Circuit, dc_equations, newton  # noqa: E402

# n- and p-channel cards of the packaged model; the p-channel one is wider
# to make up for its lower mobility.
NMOS = {"type": 1, "vto": 0.45, "kp": 3e-4, "lambda": 0.15, "w": 1e-6, "l": 0.2e-6}
PMOS = {"type": -1, "vto": 0.45, "kp": 1e-4, "lambda": 0.15, "w": 3e-6, "l": 0.2e-6}
PSP_NMOS = {"type": 1, "w": 1e-6, "l": 0.1e-6}
PSP_PMOS = {"type": -1, "w": 2e-6, "l": 0.1e-6}


def inverter(model: pathlib.Path, nmos: dict, pmos: dict, **options) -> Circuit:
    # Terminals d, g, s, b; "vdd" and "in" are driven.
    return Circuit(model, [("out", "in", "0", "0"), ("out", "in", "vdd", "vdd")], [nmos, pmos],
                   sources=["vdd", "in"], **options)


def transfer_curve(circuit: Circuit, vdd: float, points: int):
    """Vout and d(Vout)/d(Vin) at `points` inputs from 0 to vdd."""

    equations = dc_equations(circuit)

    def output(vin, x_prev):
        x, _, _ = newton(circuit, equations, x_prev, jnp.stack([vdd, vin]))
        return x[circuit.unknowns.index("out")], x

    def point(x_prev, vin):
        (vout, x), gain = jax.value_and_grad(output, has_aux=True)(vin, x_prev)
        return x, (vout, gain)

    vin = jnp.linspace(0.0, vdd, points)
    x0 = jnp.full(circuit.num_unknowns, vdd)
    _, (vout, gain) = jax.jit(lambda v: jax.lax.scan(point, x0, v))(vin)
    return np.asarray(vin), np.asarray(vout), np.asarray(gain)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=81)
    parser.add_argument("--vdd", type=float, help="supply (default 1.8 V, 1.2 V with --psp)")
    parser.add_argument("--psp", action="store_true", help=f"use {REAL_MOSFET}")
    parser.add_argument("--out", default="inverter.png")
    args = parser.parse_args(argv)

    if args.psp:  # an OSDI 0.3 library
        circuit = inverter(REAL_MOSFET, PSP_NMOS, PSP_PMOS, version=3, gmin=1e-12)
    else:
        circuit = inverter(PACKAGED_MOSFET, NMOS, PMOS)
    args.vdd = args.vdd or (1.2 if args.psp else 1.8)
    vin, vout, gain = transfer_curve(circuit, args.vdd, args.points)

    switch = int(np.argmin(np.abs(vout - vin)))
    peak = int(np.argmin(gain))
    print(f"inverter, VDD = {args.vdd} V, {args.points} points")
    print(f"  switching point  Vin = Vout = {vin[switch]:.3f} V")
    print(f"  peak gain        {gain[peak]:.2f} at Vin = {vin[peak]:.3f} V")
    print(f"  output swing     {vout.min():.4f} .. {vout.max():.4f} V")

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, left = plt.subplots(figsize=(6, 4))
    left.plot(vin, vout, color="C0")
    left.set_xlabel("Vin (V)")
    left.set_ylabel("Vout (V)", color="C0")
    right = left.twinx()
    right.plot(vin, gain, color="C1")
    right.set_ylabel("d Vout / d Vin", color="C1")
    left.set_title("CMOS inverter: transfer curve and gain (jax.grad through Newton)")
    fig.tight_layout()
    fig.savefig(args.out, dpi=120)
    print(f"  plot written to {args.out}")
    return vin, vout, gain


if __name__ == "__main__":
    main()

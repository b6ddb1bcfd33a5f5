"""DC transfer curve of a CMOS inverter and its gain, solved in JAX with corvel.circuit.

Sweeps the input from 0 to VDD (`corvel.circuit.dc`: every point a Newton
solve started from the previous point's solution); the gain d(Vout)/d(Vin)
at every point comes from one forward-mode derivative (jax.jvp) of the
sweep with respect to the swept values. Uses the MOSFET model that ships
with corvel, or with --psp psp103_nqs.osdi (PSP 103 compiled with OpenVAF, not shipped with
corvel: set CORVEL_SHARED_MODELS to the folder that holds it).

Run it with:  python examples/inverter.py [--points 81] [--vdd 1.8] [--psp] [--out inverter.png]
"""

import argparse
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))

import jax  # noqa: E402

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402

import corvel.circuit as cc  # noqa: E402
from shared_models import PACKAGED_MOSFET, REAL_MOSFET  # noqa: E402

# n- and p-channel cards of the packaged model; the p-channel one is wider
# to make up for its lower mobility.
NMOS = {"type": 1, "vto": 0.45, "kp": 3e-4, "lambda": 0.15, "w": 1e-6, "l": 0.2e-6}
PMOS = {"type": -1, "vto": 0.45, "kp": 1e-4, "lambda": 0.15, "w": 3e-6, "l": 0.2e-6}
PSP_NMOS = {"type": 1, "w": 1e-6, "l": 0.1e-6}
PSP_PMOS = {"type": -1, "w": 2e-6, "l": 0.1e-6}


def mosfet(circuit: cc.Circuit, psp: bool):
    """The transistor model for this circuit: PSP 103 (OSDI 0.3) or the packaged one."""
    return circuit.model(REAL_MOSFET, version=3) if psp else circuit.model(PACKAGED_MOSFET)


def inverter(psp: bool = False, vdd: float = 1.8, **options) -> cc.Circuit:
    """Sources vdd and vin (at 0 V), transistors mn and mp (terminals d, g, s, b)."""
    c = cc.Circuit("CMOS inverter", temp=26.85, **options)  # 300 K, as the cards were made for
    model = mosfet(c, psp)
    c.voltage_source("vdd", "vdd", "0", dc=vdd)
    c.voltage_source("vin", "in", "0", dc=0.0)
    c.device("mn", model, ["out", "in", "0", "0"], PSP_NMOS if psp else NMOS)
    c.device("mp", model, ["out", "in", "vdd", "vdd"], PSP_PMOS if psp else PMOS)
    return c


def transfer_curve(circuit: cc.Circuit, vdd: float, points: int):
    """Vin, Vout and d(Vout)/d(Vin) at `points` inputs from 0 to vdd. Each
    point's solution depends on its own input only (the previous point just
    starts Newton), so one jvp along all-ones gives every point's gain."""
    vin = jnp.linspace(0.0, vdd, points)
    vout, gain = jax.jvp(lambda v: cc.dc(circuit, "vin", v, {"vdd": vdd})["v(out)"],
                         (vin,), (jnp.ones_like(vin),))
    return np.asarray(vin), np.asarray(vout), np.asarray(gain)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=81)
    parser.add_argument("--vdd", type=float, help="supply (default 1.8 V, 1.2 V with --psp)")
    parser.add_argument("--psp", action="store_true", help=f"use {REAL_MOSFET}")
    parser.add_argument("--out", default="inverter.png")
    args = parser.parse_args(argv)

    args.vdd = args.vdd or (1.2 if args.psp else 1.8)
    vin, vout, gain = transfer_curve(inverter(args.psp, args.vdd), args.vdd, args.points)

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
    left.set_title("CMOS inverter: transfer curve and gain (jax.jvp through Newton)")
    fig.tight_layout()
    fig.savefig(args.out, dpi=120)
    print(f"  plot written to {args.out}")
    return vin, vout, gain


if __name__ == "__main__":
    main()

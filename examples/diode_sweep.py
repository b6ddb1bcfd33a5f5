"""DC transfer of a diode-resistor circuit, solved in JAX with corvel.circuit.

    V_source --[ R ]-- d --|>|-- ground        (the diode's series resistance
                                                 makes its internal node ai)

The diode is the model shipped with corvel. Every point of the sweep is an
operating point (`corvel.circuit.op`: Newton's method as SPICE runs it,
gmin and source stepping where plain Newton fails), a JAX function of the
source's value. The whole sweep is one `jax.vmap` of it inside `jax.jit`, so
each custom call of the compiled program evaluates the diode at every point
at once. `jax.grad` of the solution gives the sensitivity
d(V_diode)/d(V_source) from the implicit-function theorem (one linear solve
at the solution), without differentiating the Newton loop.

Writes diode_sweep.png (I-V curve and sensitivity) and prints a table.
Run it with:  python examples/diode_sweep.py [--out diode_sweep.png]
"""

from __future__ import annotations

import argparse
import pathlib
import re

import numpy as np

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402

import corvel  # noqa: E402
import corvel.circuit as cc  # noqa: E402

MODEL = pathlib.Path(corvel.__file__).parent / "models" / "diode.osdi"
R = 1e3  # ohm
DIODE = {"is": 1e-14, "n": 1.0, "rs": 5.0}

# At 300 K; Newton tolerances far below SPICE's defaults, for the finite
# difference below, which divides solutions 2 uV apart.
circuit = cc.Circuit("diode sweep", temp=26.85, reltol=1e-9, vntol=1e-12)
circuit.voltage_source("vs", "s", "0", dc=0.0)
circuit.resistor("r1", "s", "d", R)
circuit.device("d1", MODEL, ["d", "0"], DIODE)


def diode_voltage(v_source):
    return cc.op(circuit, {"vs": v_source})["v(d)"]


@jax.jit
def sweep(v_source):
    """Diode voltage, circuit current and d(V_diode)/d(V_source) per point."""
    v_diode = jax.vmap(diode_voltage)(v_source)
    return v_diode, (v_source - v_diode) / R, jax.vmap(jax.grad(diode_voltage))(v_source)


def main() -> None:
    parser = argparse.ArgumentParser(description="DC sweep of a diode-resistor circuit in JAX")
    parser.add_argument("--out", default="diode_sweep.png", help="PNG file to write")
    parser.add_argument("--points", type=int, default=101)
    args = parser.parse_args()

    v_source = jnp.linspace(0.0, 5.0, args.points)
    v_diode, current, sensitivity = (np.asarray(a) for a in sweep(v_source))
    calls = re.findall(r"custom_call @(corvel_\w+)", sweep.lower(v_source).as_text())

    # Check the sensitivity against a central difference of the solved sweep.
    h = 1e-6
    numeric = (np.asarray(sweep(v_source + h)[0]) - np.asarray(sweep(v_source - h)[0])) / (2 * h)
    model = circuit.devices[0].model
    print(f"{model.name} ({', '.join(model.nodes)}) + {R:g} ohm, {args.points} points")
    print(f"custom calls in the compiled sweep: {len(calls)} ({', '.join(sorted(set(calls)))}): the "
          "operating point's Newton loops and the sensitivities' solve, each evaluating all points at once")
    print(f"largest |d(V_diode)/d(V_source) - finite difference|: {np.abs(sensitivity - numeric).max():.2e}\n")
    print(f"{'V_source [V]':>12} {'V_diode [V]':>12} {'I [mA]':>10} {'dVd/dVs':>10}")
    for k in np.linspace(0, args.points - 1, 9).astype(int):
        print(f"{v_source[k]:>12.3f} {v_diode[k]:>12.5f} {1e3 * current[k]:>10.5f} {sensitivity[k]:>10.5f}")

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, (iv, sens) = plt.subplots(1, 2, figsize=(10, 4))
    iv.plot(v_diode, 1e3 * current)
    iv.set(xlabel="V_diode [V]", ylabel="I [mA]", title="Diode I-V along the sweep")
    sens.plot(v_source, sensitivity, label="jax.grad through the solve")
    sens.plot(v_source[::5], numeric[::5], "o", mfc="none", label="finite difference")
    sens.set(xlabel="V_source [V]", ylabel="d(V_diode)/d(V_source)", title="Sensitivity")
    sens.legend()
    for axes in (iv, sens):
        axes.grid(True, alpha=0.3)
    figure.tight_layout()
    figure.savefig(args.out, dpi=120)
    print(f"\nwrote {args.out}")


if __name__ == "__main__":
    main()

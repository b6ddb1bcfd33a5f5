"""A five-transistor OTA: operating point, AC gain and phase, and output noise.

    VDD ──┬─────────────┐
         M3 (diode) ── M4         p-channel mirror
          │             ├── out ── CL
    in+ ─M1            M2─ in−    n-channel pair
          └──── tail ───┘
               M5 ── VBIAS        n-channel tail

Built and simulated with `corvel.circuit` (one evaluation call for all five
transistors per Newton iteration), with the packaged MOSFET, or with --psp
psp103_nqs.osdi (PSP 103 compiled with OpenVAF, not shipped with
corvel: set CORVEL_SHARED_MODELS to the folder that holds it). The results are checked
against the textbook formulas from the transistors' own small-signal values
at the operating point (gm, gds from the model's Jacobian): low-frequency
gain gm1/(gds2 + gds4), output pole (gds2 + gds4)/(2π CL), and output noise
(S1 + S2 + S3 + S4)/(gds2 + gds4)² from the channels' noise densities.

Run it with:  python examples/ota.py [--psp] [--out ota.png]
"""

import argparse

import numpy as np

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402

import corvel.circuit as cc  # noqa: E402
from shared_models import PACKAGED_MOSFET, REAL_MOSFET  # noqa: E402


# Cards: the packaged MOSFET's, and PSP's defaults at two widths.
PACKAGED = dict(nmos={"type": 1, "vto": 0.45, "kp": 3e-4, "lambda": 0.1, "w": 4e-6, "l": 1e-6},
                pmos={"type": -1, "vto": 0.45, "kp": 1e-4, "lambda": 0.1, "w": 8e-6, "l": 1e-6},
                vdd=1.8, vcm=0.9, vbias=0.7)
PSP = dict(nmos={"type": 1, "w": 2e-6, "l": 0.5e-6}, pmos={"type": -1, "w": 4e-6, "l": 0.5e-6},
           vdd=1.2, vcm=0.6, vbias=0.45)
CL = 1e-12


def ota(model, cards) -> cc.Circuit:
    c = cc.Circuit("five-transistor OTA")
    c.voltage_source("vdd", "vdd", "0", dc=cards["vdd"])
    c.voltage_source("vinp", "inp", "0", dc=cards["vcm"], ac=1.0)
    c.voltage_source("vinn", "inn", "0", dc=cards["vcm"])
    c.voltage_source("vbias", "bias", "0", dc=cards["vbias"])
    n, p = cards["nmos"], cards["pmos"]
    c.device("m1", model, ["x", "inp", "tail", "0"], n)
    c.device("m2", model, ["out", "inn", "tail", "0"], n)
    c.device("m3", model, ["x", "x", "vdd", "vdd"], p)
    c.device("m4", model, ["out", "x", "vdd", "vdd"], p)
    c.device("m5", model, ["tail", "bias", "0", "0"], {**n, "w": 2 * n["w"]})
    c.capacitor("cl", "out", "0", CL)
    return c


def device_voltages(circuit: cc.Circuit, op: cc.Result, device: cc.Device) -> np.ndarray:
    """A device's node voltages at the operating point (internal nodes the
    model merged into terminals take their terminal's voltage)."""
    model = device.model
    volts = [0.0 if n == "0" else float(op[f"v({n})"]) for n in device.nodes]
    for k, name in enumerate(model.nodes[model.num_terminals:]):
        key = f"v({device.name}#{name})"
        try:
            volts.append(float(op[key]))
        except cc.CircuitError:  # merged into a terminal: d for di, s for si, ...
            volts.append(volts[k] if k < len(volts) else 0.0)
    return np.asarray(volts)


def small_signal(circuit: cc.Circuit, op: cc.Result, frequency: float):
    """gm, gds of every transistor and its channel noise density (A²/Hz) at
    ``frequency``, from the model at the operating point."""
    out = {}
    for d in circuit.devices:
        volts = device_voltages(circuit, op, d)
        e = d.model.evaluate(volts[None], d.params[None])
        g = np.asarray(e.conductances)[0]
        noise = np.asarray(d.model.noise(volts[None], d.params[None], [frequency]))[0, 0]
        out[d.name] = dict(gm=abs(g[0, 1]), gds=abs(g[0, 0]), noise=float(noise.sum()))
    return out


def analyse(circuit: cc.Circuit, points: int = 10):
    op = cc.op(circuit)
    ac = cc.ac(circuit, "dec", points, 1.0, 1e10)
    noise = cc.noise(circuit, "out", "vinp", "dec", points, 1.0, 1e10)
    return op, ac, noise


def formulas(circuit: cc.Circuit, op: cc.Result, frequency: float):
    """The textbook values from the small-signal parameters."""
    s = small_signal(circuit, op, frequency)
    gout = s["m2"]["gds"] + s["m4"]["gds"]
    return dict(gain=s["m1"]["gm"] / gout, pole=gout / (2 * np.pi * CL),
                noise=sum(s[m]["noise"] for m in ("m1", "m2", "m3", "m4")) / gout ** 2, small_signal=s)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--psp", action="store_true", help=f"use {REAL_MOSFET}")
    parser.add_argument("--out", default="ota.png", help="the plot (default ota.png)")
    args = parser.parse_args(argv)
    if args.psp and not REAL_MOSFET.is_file():
        parser.error(f"--psp needs {REAL_MOSFET}")
    model, cards = (REAL_MOSFET, PSP) if args.psp else (PACKAGED_MOSFET, PACKAGED)
    circuit = ota(model, cards)
    op, ac, noise = analyse(circuit)
    f = np.asarray(ac["frequency"])
    gain = np.asarray(ac["v(out)"])
    hand = formulas(circuit, op, 1e3)
    print(f"operating point: v(out) = {float(op['v(out)']):.4f} V, v(tail) = {float(op['v(tail)']):.4f} V, "
          f"supply current {-float(op['i(vdd)']) * 1e6:.2f} uA")
    print(f"gain at 1 Hz: {float(np.abs(gain[0])):.2f} ({20 * np.log10(np.abs(gain[0])):.2f} dB); "
          f"gm1/(gds2 + gds4) = {hand['gain']:.2f}")
    unity = f[np.argmax(np.abs(gain) < 1.0)] if np.any(np.abs(gain) < 1.0) else float("nan")
    print(f"output pole by formula {hand['pole']:.4g} Hz; unity gain near {unity:.4g} Hz, "
          f"phase there {np.degrees(np.angle(gain[np.argmax(np.abs(gain) < 1.0)])):.1f} deg")
    k = int(np.argmin(np.abs(np.asarray(noise["frequency"]) - 1e3)))
    print(f"output noise at 1 kHz: {float(noise['onoise_spectrum'][k]) * 1e9:.2f} nV/sqrt(Hz) "
          f"(formula {np.sqrt(hand['noise']) * 1e9:.2f}); input-referred "
          f"{float(noise['inoise_spectrum'][k]) * 1e9:.2f} nV/sqrt(Hz)")

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(7, 7))
    cc.plot(ac, "v(out)", ax=top)
    top.set_title("five-transistor OTA: gain and phase")
    cc.plot(noise, "onoise_spectrum", ax=bottom)
    bottom.set_xscale("log")
    bottom.set_yscale("log")
    bottom.set_ylabel("V/√Hz")
    fig.tight_layout()
    fig.savefig(args.out, dpi=110)
    print(f"plot written to {args.out}")


if __name__ == "__main__":
    main()

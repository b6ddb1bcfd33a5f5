"""Small-signal gain and output noise of a common-source amplifier, in JAX.

    VDD --RL--+-- out --CL-- gnd          M1: d = out, g = gate, s = b = gnd
              |
             M1 (packaged MOSFET, W = 10 um, L = 1 um)
              |
    vin --Cc--+-- gate --RB-- VBIAS

One `corvel.circuit.noise` analysis (SPICE's .noise v(out) vin dec ...): the
operating point, then at every frequency the gain out/vin and every noise
source's share of the output noise: the MOSFET's own sources (thermal and
flicker, between its internal drain and source nodes, which merge into d
and s) and the two resistors' thermal noise 4kT/R. Every contribution is
listed, and the 1/f corner (flicker = thermal drain noise) is reported from
the MOSFET's own densities at the operating point.

Run it with:  python examples/amplifier_noise.py [--out amplifier_noise.png] [--points 61]
"""

import argparse
import pathlib
from typing import NamedTuple

import numpy as np

import jax

jax.config.update("jax_enable_x64", True)

import corvel  # noqa: E402
import corvel.circuit as cc  # noqa: E402

PACKAGED_MOSFET = pathlib.Path(corvel.__file__).parent / "models" / "mosfet.osdi"
TEMPERATURE = 300.0

# The circuit: supply, bias, load, coupling and load capacitors.
VDD, VBIAS = 1.8, 0.8
RL, RB = 10e3, 1e6
CC, CL = 10e-9, 1e-12
CARD = dict(w=10e-6, l=1e-6)  # rd = rs = 0: the internal nodes merge into d and s

GATE, OUT = 0, 1  # rows and columns of G and C


class Analysis(NamedTuple):
    frequencies: np.ndarray
    gain: np.ndarray            # complex out/vin per frequency
    output_noise: np.ndarray    # V^2/Hz at out, per frequency
    contributions: dict         # name -> V^2/Hz at out, per frequency
    densities: np.ndarray       # the MOSFET's own source densities (F, sources), A^2/Hz
    op: dict                    # node voltages and small-signal values at the operating point
    G: np.ndarray               # the circuit's matrices at the operating point on (gate, out)
    C: np.ndarray


def amplifier() -> cc.Circuit:
    # No gmin: the closed forms of the tests leave it out.
    c = cc.Circuit("common-source amplifier", temp=TEMPERATURE - 273.15, gmin=0.0)
    c.voltage_source("vdd", "vdd", "0", dc=VDD)
    c.voltage_source("vbias", "bias", "0", dc=VBIAS)
    c.voltage_source("vin", "in", "0", dc=0.0, ac=1.0)
    c.resistor("rl", "vdd", "out", RL)
    c.resistor("rb", "gate", "bias", RB)
    c.capacitor("cc", "in", "gate", CC)
    c.capacitor("cl", "out", "0", CL)
    c.device("m1", PACKAGED_MOSFET, ["out", "gate", "0", "0"], CARD)
    return c


def device_at(model, gate: float, out: float, frequencies):
    """The MOSFET alone at the operating point: its terminal currents, its
    (2, 2) conductances and capacitances on (gate, out), and its noise
    densities (F, sources)."""
    params = model.params(1, **CARD)[0]
    mapping = np.asarray(model.evaluate(np.zeros(model.num_nodes), params, compact=True).node_mapping)
    terminals = np.zeros(model.num_nodes + 1)      # last: ground
    terminals[:4] = [out, gate, 0.0, 0.0]           # d, g, s, b
    volts = terminals[mapping]                      # every node at its representative's voltage
    ev = model.evaluate(volts, params)
    rows = [1, 0]                                   # terminal g is row GATE, d is row OUT
    block = np.ix_(rows, rows)
    return (np.asarray(ev.currents)[:4], np.asarray(ev.conductances)[block],
            np.asarray(ev.capacitances)[block], np.asarray(model.noise(volts, params, frequencies)))


def analyse(points: int = 61) -> Analysis:
    """`points` frequencies from 1 Hz to 10 GHz (a decade sweep of (points - 1) / 10 per decade)."""
    c = amplifier()
    r = cc.noise(c, "out", "vin", "dec", max(1, (points - 1) // 10), 1.0, 1e10)
    f = np.asarray(r["frequency"])
    gate, out = float(r["v(gate)"]), float(r["v(out)"])
    currents, g_dev, c_dev, densities = device_at(c.devices[0].model, gate, out, f)
    model = c.devices[0].model
    names = {f"onoise_m1_{s.lower()}": f"M1 {s}" for s in model.noise_sources}
    names.update(onoise_rl="RL thermal", onoise_rb="RB thermal")
    contributions = {label: np.asarray(r[key]) ** 2 for key, label in names.items()}
    op = {"gate": gate, "out": out, "ids": float(-currents[2]), "gm": float(g_dev[OUT, GATE]),
          "gds": float(g_dev[OUT, OUT])}
    return Analysis(f, np.asarray(r["gain"]), np.asarray(r["onoise_spectrum"]) ** 2, contributions, densities,
                    op, g_dev + np.diag([1 / RB, 1 / RL]), c_dev + np.diag([CC, CL]))


def corner_frequency(analysis: Analysis) -> float:
    """Where the MOSFET's flicker density falls to its thermal density (interpolated in log f)."""
    ratio = np.log(analysis.densities[:, 1] / analysis.densities[:, 0])
    return float(np.exp(np.interp(0.0, -ratio, np.log(analysis.frequencies))))


def plot(analysis: Analysis, path: pathlib.Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    f = analysis.frequencies
    fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(7, 7))
    top.semilogx(f, 20 * np.log10(np.abs(analysis.gain)))
    top.set_ylabel("gain |out/vin| [dB]")
    top.grid(True, which="both", alpha=0.3)
    bottom.loglog(f, np.sqrt(analysis.output_noise), "k", lw=2, label="total")
    for name, values in analysis.contributions.items():
        bottom.loglog(f, np.sqrt(values), lw=1, label=name)
    corner = corner_frequency(analysis)
    bottom.axvline(corner, color="gray", ls="--", lw=1, label=f"1/f corner {corner:.3g} Hz")
    bottom.set_xlabel("frequency [Hz]")
    bottom.set_ylabel("output noise [V/sqrt(Hz)]")
    bottom.grid(True, which="both", alpha=0.3)
    bottom.legend(fontsize=8)
    top.set_title("common-source amplifier (packaged MOSFET)")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", "--plot", type=pathlib.Path, default=pathlib.Path("amplifier_noise.png"),
                        help="PNG file for gain and output noise (default amplifier_noise.png)")
    parser.add_argument("--points", type=int, default=61, help="frequencies from 1 Hz to 10 GHz")
    args = parser.parse_args(argv)

    analysis = analyse(args.points)
    op = analysis.op
    print(f"operating point: V(gate) = {op['gate']:.4f} V, V(out) = {op['out']:.4f} V, "
          f"Ids = {op['ids'] * 1e6:.2f} uA, gm = {op['gm'] * 1e3:.4f} mS, gds = {op['gds'] * 1e6:.3f} uS")
    print(f"midband gain -gm/(gds + 1/RL) = {-op['gm'] / (op['gds'] + 1 / RL):.3f}; "
          f"1/f corner of M1 at {corner_frequency(analysis):.3g} Hz")
    print(f"{'f [Hz]':>10} {'|gain|':>9} {'total':>11} " + " ".join(f"{n:>11}" for n in analysis.contributions))
    print(f"{'':>10} {'':>9} {'[V^2/Hz]':>11}")
    for k in range(0, len(analysis.frequencies), max(1, len(analysis.frequencies) // 10)):
        parts = " ".join(f"{v[k]:11.3e}" for v in analysis.contributions.values())
        print(f"{analysis.frequencies[k]:10.3g} {abs(analysis.gain[k]):9.3f} {analysis.output_noise[k]:11.3e} {parts}")
    plot(analysis, args.out)
    print(f"plot written to {args.out}")


if __name__ == "__main__":
    main()

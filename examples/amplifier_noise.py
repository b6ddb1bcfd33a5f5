"""Small-signal gain and output noise of a common-source amplifier, in JAX.

    VDD --RL--+-- out --CL-- gnd          M1: d = out, g = gate, s = b = gnd
              |
             M1 (packaged MOSFET, W = 10 um, L = 1 um)
              |
    vin --Cc--+-- gate --RB-- VBIAS

1. DC operating point: Newton on the two unknown nodes (gate, out), with the
   device's currents and conductances from one custom call per step.
2. AC: the conductance and capacitance matrices at that point give
   Y(w) = G + jwC (complex128); one batched complex solve per frequency gives
   the gain out/vin.
3. Noise: Model.noise gives the MOSFET's noise source densities (thermal and
   flicker, between its internal drain and source nodes, which the node
   mapping places on d and s); each source of density S between nodes p and q
   adds |Z[out, p] - Z[out, q]|^2 S to the output noise (Z = Y^-1); the two
   resistors add their thermal noise 4kT/R the same way. Every contribution
   is listed, and the 1/f corner (flicker = thermal drain noise) is reported.

The devices are a handful of nodes, so the solves are small dense ones.

Run it with:  python examples/amplifier_noise.py [--out amplifier_noise.png] [--points 61]
"""

import argparse
import pathlib
from typing import NamedTuple

import numpy as np

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402

import corvel  # noqa: E402
import corvel.jax  # noqa: E402

PACKAGED_MOSFET = pathlib.Path(corvel.__file__).parent / "models" / "mosfet.osdi"
BOLTZMANN = 1.380649e-23
TEMPERATURE = 300.0

# The circuit: supply, bias, load, coupling and load capacitors.
VDD, VBIAS = 1.8, 0.8
RL, RB = 10e3, 1e6
CC, CL = 10e-9, 1e-12
CARD = dict(w=10e-6, l=1e-6)  # rd = rs = 0: the internal nodes merge into d and s

GATE, OUT = 0, 1  # the unknowns
GROUND = -1
# Circuit node of each MOSFET terminal (d, g, s, b).
TERMINALS = (OUT, GATE, GROUND, GROUND)


class Analysis(NamedTuple):
    frequencies: np.ndarray
    gain: np.ndarray            # complex out/vin per frequency
    output_noise: np.ndarray    # V^2/Hz at out, per frequency
    contributions: dict         # name -> V^2/Hz at out, per frequency
    densities: np.ndarray       # the MOSFET's own source densities (F, sources), A^2/Hz
    op: dict                    # node voltages and small-signal values at the operating point
    G: np.ndarray               # circuit matrices at the operating point (2 x 2)
    C: np.ndarray


def incidence() -> np.ndarray:
    """(4 terminals, 2 unknowns): 1 where a terminal is that node; ground rows are 0."""
    P = np.zeros((4, 2))
    for terminal, node in enumerate(TERMINALS):
        if node != GROUND:
            P[terminal, node] = 1.0
    return P


def device_voltages(x, mapping):
    """The MOSFET's voltage row from the unknowns: terminals from their nodes,
    every internal node at its representative's voltage."""
    terminals = jnp.stack([x[OUT], x[GATE], 0.0, 0.0])
    padded = jnp.concatenate([terminals, jnp.zeros(len(mapping) - 4), jnp.zeros(1)])  # last: ground
    return padded[jnp.asarray(mapping)]


def operating_point(model, params, mapping, iterations: int = 40):
    """Newton on (gate, out): KCL with RB to VBIAS and RL to VDD (capacitors open)."""
    P = jnp.asarray(incidence())

    @jax.jit
    def step(x):
        ev = model.evaluate(device_voltages(x, mapping), params[0])
        i_dev = P.T @ ev.currents[:4]
        g_dev = P.T @ ev.conductances[:4, :4] @ P
        f = i_dev + jnp.array([(x[GATE] - VBIAS) / RB, (x[OUT] - VDD) / RL])
        jac = g_dev + jnp.diag(jnp.array([1.0 / RB, 1.0 / RL]))
        return x - jnp.linalg.solve(jac, f), jnp.max(jnp.abs(f))

    x = jnp.array([VBIAS, VDD / 2])
    for _ in range(iterations):
        x, residual = step(x)
        if residual < 1e-15:
            break
    return x


def analyse(frequencies: np.ndarray) -> Analysis:
    model = corvel.jax.load(PACKAGED_MOSFET, temperature=TEMPERATURE, analysis="ac")
    params = model.params(1, **CARD)
    # The node mapping (fixed by the card): rd = rs = 0 merges di into d and si into s.
    probe = model.evaluate(np.zeros(model.num_nodes), params[0], compact=True)
    mapping = np.asarray(probe.node_mapping).tolist()
    x = operating_point(model, params, mapping)

    v_op = device_voltages(x, mapping)
    ev = model.evaluate(v_op, params[0])
    P = incidence()
    G_dev = P.T @ np.asarray(ev.conductances)[:4, :4] @ P
    C_dev = P.T @ np.asarray(ev.capacitances)[:4, :4] @ P
    G = G_dev + np.diag([1.0 / RB, 1.0 / RL])
    C = C_dev + np.diag([CC, CL])
    densities = np.asarray(model.noise(v_op, params[0], frequencies))  # (F, sources)

    # Each noise source: the circuit nodes its current flows between, and its density per frequency.
    def circuit_node(device_node):
        if device_node < 0:
            return GROUND
        representative = mapping[device_node]
        return TERMINALS[representative] if representative < 4 else GROUND

    sources = {f"M1 {name}": (circuit_node(a), circuit_node(b), densities[:, k])
               for k, (name, (a, b)) in enumerate(zip(model.noise_sources, model.noise_pairs))}
    four_kt = 4 * BOLTZMANN * TEMPERATURE
    sources["RL thermal"] = (OUT, GROUND, np.full(len(frequencies), four_kt / RL))
    sources["RB thermal"] = (GATE, GROUND, np.full(len(frequencies), four_kt / RB))

    @jax.jit
    def small_signal(f):
        w = 2 * jnp.pi * f
        Y = jnp.asarray(G, jnp.complex128)[None] + 1j * w[:, None, None] * jnp.asarray(C)[None]
        b = jnp.zeros((len(f), 2), jnp.complex128).at[:, GATE].set(1j * w * CC)  # vin = 1 through Cc
        gain = jnp.linalg.solve(Y, b[..., None])[..., OUT, 0]
        Z = jnp.linalg.inv(Y)  # column k: node voltages for 1 A into node k
        return gain, Z[:, OUT, :]

    gain, z_out = (np.asarray(a) for a in small_signal(jnp.asarray(frequencies)))

    def transfer(node):
        return np.zeros(len(frequencies)) if node == GROUND else z_out[:, node]

    contributions = {name: np.abs(transfer(p) - transfer(q)) ** 2 * s for name, (p, q, s) in sources.items()}
    op = {"gate": float(x[GATE]), "out": float(x[OUT]), "ids": float(-np.asarray(ev.currents)[2]),
          "gm": float(G_dev[OUT, GATE]), "gds": float(G_dev[OUT, OUT])}
    return Analysis(frequencies, gain, sum(contributions.values()), contributions, densities, op, G, C)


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

    analysis = analyse(np.logspace(0, 10, args.points))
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

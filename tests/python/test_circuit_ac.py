"""AC and noise analyses of corvel.circuit.

Linear circuits against closed forms (an RC low-pass driven every way a
source can drive it, a parallel LC tank behind an E source), SPICE's
frequency grids, derivatives through the operating point and the devices'
small-signal matrices against finite differences, noise against the
reference numbers of a resistive divider and against hand formulas for the
noise test model (three sources, one of them to ground), and, when the
reference simulator and the PSP library are on the machine, a MOSFET
amplifier against ngspice.
"""

import math
import pathlib
import subprocess

import numpy as np
import pytest

import jax
import jax.numpy as jnp

import corvel
from corvel.circuit import Circuit, CircuitError, op
from corvel.circuit._ac import ac, db, frequency_grid, phase
from corvel.circuit._mna import System
from corvel.circuit._noise import noise

BOLTZMANN = 1.380649e-23
CHARGE = 1.602176634e-19
KELVIN = 300.15
DIODE = pathlib.Path(corvel.__file__).parent / "models" / "diode.osdi"
MOSFET = pathlib.Path(corvel.__file__).parent / "models" / "mosfet.osdi"
from spice_reference import NGSPICE, PSP, needs_spice_and_psp  # noqa: E402


# -- frequency grids ------------------------------------------------------------

# (kind, points, fstart, fstop, AC grid?, count, last)
GRIDS = [
    ("dec", 10, 1.0, 1e3, True, 31, 1000.0),         # adjusted ratio: ends on fstop
    ("dec", 10, 1.0, 5.0, True, 7, 10 ** 0.6),        # under a decade: 10^(1/N), fstop missed
    ("dec", 3, 1.0, 50.0, True, 6, 50.0),             # K = 5 steps of 50^(1/5)
    ("dec", 3, 1.0, 50.0, False, 6, 10 ** (5 / 3)),   # noise: never adjusted
    ("oct", 2, 1.0, 8.0, True, 7, 8.0),
    ("lin", 5, 0.0, 100.0, True, 5, 100.0),
    ("lin", 2, 10.0, 20.0, True, 1, 10.0),            # N <= 2: fstart alone
]


@pytest.mark.parametrize("kind, points, fstart, fstop, hit_stop, count, last", GRIDS)
def test_frequency_grids_step_as_spice(kind, points, fstart, fstop, hit_stop, count, last):
    f = frequency_grid(kind, points, fstart, fstop, hit_stop=hit_stop)
    assert f.shape == (count,)
    assert f[0] == fstart
    np.testing.assert_allclose(f[-1], last, rtol=1e-12)
    if kind != "lin":
        np.testing.assert_allclose(f[1:] / f[:-1], f[1] / f[0], rtol=1e-12)


@pytest.mark.parametrize("args, message", [
    (("dec", 10, 0.0, 10.0), "starts above 0 Hz"),
    (("lin", 10, 10.0, 1.0), "below fstart"),
    (("log", 10, 1.0, 10.0), "'dec', 'oct' or 'lin'"),
    (("dec", 0, 1.0, 10.0), "positive whole number"),
])
def test_bad_sweeps_are_refused(args, message):
    with pytest.raises(CircuitError, match=message):
        frequency_grid(*args)


# -- AC of linear circuits -----------------------------------------------------

R, C = 1e3, 1e-6


def rc_lowpass(drive: str, magnitude: float, degrees: float) -> Circuit:
    """in --R-- out --C-- 0, driven by a voltage at in, or by a current into
    out (then R goes from out to ground)."""
    c = Circuit()
    if drive == "v":
        c.voltage_source("v1", "in", "0", 0.0, ac=magnitude, phase=degrees)
        c.resistor("r1", "in", "out", R)
    else:
        c.current_source("i1", "0", "out", 0.0, ac=magnitude, phase=degrees)   # pushes into out
        c.resistor("r1", "out", "0", R)
    c.capacitor("c1", "out", "0", C)
    return c


@pytest.mark.parametrize("drive, magnitude, degrees, solver", [
    ("v", 1.0, 0.0, "dense"),
    ("v", 2.0, 30.0, "klu"),
    ("i", 1e-3, -45.0, "dense"),
])
def test_rc_lowpass_matches_its_closed_form(drive, magnitude, degrees, solver):
    r = ac(rc_lowpass(drive, magnitude, degrees), "dec", 5, 1.0, 1e6, solver=solver)
    f = np.asarray(r["frequency"])
    stimulus = magnitude * np.exp(1j * math.radians(degrees)) * (1.0 if drive == "v" else R)
    expected = stimulus / (1 + 2j * np.pi * f * R * C)
    out = np.asarray(r["v(out)"])
    assert out.dtype == np.complex128 and out.shape == f.shape == (31,)
    np.testing.assert_allclose(np.abs(out), np.abs(expected), rtol=1e-9)
    np.testing.assert_allclose(np.asarray(phase(out)), np.degrees(np.angle(expected)), rtol=0, atol=1e-7)
    np.testing.assert_allclose(np.asarray(db(out)), 20 * np.log10(np.abs(expected)), rtol=0, atol=1e-8)
    if drive == "v":
        # The source's current flows into its + node: minus the current through R.
        np.testing.assert_allclose(np.asarray(r["i(v1)"]), -(stimulus - expected) / R, rtol=1e-9)


def test_ac_maps_over_element_values():
    c = rc_lowpass("v", 1.0, 0.0)
    resistances = jnp.asarray([1e2, 1e3, 1e4])
    out = jax.vmap(lambda value: ac(c, "lin", 1, 300.0, 300.0, {"r1": value})["v(out)"][0])(resistances)
    np.testing.assert_allclose(np.asarray(out), 1 / (1 + 2j * np.pi * 300.0 * np.asarray(resistances) * C),
                               rtol=1e-12)


def test_lc_tank_behind_a_vcvs_peaks_at_resonance():
    """V1 drives E1 (gain 2) whose output feeds a parallel LC through R: at
    f0 = 1/(2π√(LC)) the tank's admittance vanishes and v(out) = 2 v(in)."""
    L, Cap, Rs, gain = 1e-3, 1e-9, 1e3, 2.0
    c = Circuit()
    c.voltage_source("v1", "in", "0", 0.0, ac=1.0)
    c.resistor("rin", "in", "0", 1e6)
    c.vcvs("e1", "drv", "0", "in", "0", gain)
    c.resistor("rs", "drv", "out", Rs)
    c.inductor("l1", "out", "0", L)
    c.capacitor("c1", "out", "0", Cap)
    f0 = 1 / (2 * math.pi * math.sqrt(L * Cap))
    r = ac(c, "lin", 201, 0.5 * f0, 1.5 * f0)
    f = np.asarray(r["frequency"])
    w = 2 * np.pi * f
    tank = 1 / (1 / (1j * w * L) + 1j * w * Cap)
    expected = gain * tank / (Rs + tank)
    out = np.asarray(r["v(out)"])
    np.testing.assert_allclose(out, expected, rtol=1e-8)
    # The inductor's current flows from its first node through it.
    np.testing.assert_allclose(np.asarray(r["i(l1)"]), expected / (1j * w * L), rtol=1e-8)
    assert abs(f[np.argmax(np.abs(out))] - f0) <= (f[1] - f[0]) / 2
    at_f0 = ac(c, "lin", 1, f0, f0)["v(out)"][0]
    np.testing.assert_allclose(complex(at_f0), gain, rtol=1e-9)


# -- a device: the small-signal matrices and derivatives through the OP ------------

def diode_circuit() -> Circuit:
    c = Circuit()
    c.voltage_source("v1", "in", "0", 0.75, ac=1.0)
    c.resistor("r1", "in", "a", 1e3)
    c.capacitor("c1", "a", "0", 2e-10)
    c.device("d1", DIODE, ["a", "0"], {"cj0": 1e-9})
    return c


def test_diode_ac_is_its_small_signal_model_and_differentiates_through_the_op():
    c = diode_circuit()
    f = 1e5
    va = float(op(c)["v(a)"])
    vt = BOLTZMANN * KELVIN / CHARGE
    y_diode = 1e-14 * math.exp(va / vt) / vt + 2j * math.pi * f * (1e-9 + 2e-10)
    np.testing.assert_allclose(complex(ac(c, "lin", 1, f, f)["v(a)"][0]), (1 / 1e3) / (1 / 1e3 + y_diode),
                               rtol=1e-9)

    def gain(values):
        out = ac(c, "lin", 1, f, f, values)["v(a)"][0]
        return jnp.stack([jnp.abs(out), jnp.angle(out)])

    # The resistor (directly and through the OP), the source's DC value (the
    # OP alone: the diode's conductance moves) and the capacitor.
    base = {"r1": 1e3, "v1": 0.75, "c1": 2e-10}
    reverse = jax.jacrev(gain)(base)
    for name, step in [("r1", 1e-2), ("v1", 1e-6), ("c1", 1e-15)]:
        up, down = dict(base), dict(base)
        up[name] += step
        down[name] -= step
        finite = (np.asarray(gain(up)) - np.asarray(gain(down))) / (2 * step)
        np.testing.assert_allclose(np.asarray(reverse[name]), finite, rtol=1e-6, atol=1e-12 / step)


# -- noise ----------------------------------------------------------------------

def divider() -> Circuit:
    c = Circuit()
    c.voltage_source("v1", "in", "0", 0.0, ac=1.0)
    c.resistor("r1", "in", "out", 1e3)
    c.resistor("r2", "out", "0", 1e3)
    return c


def test_divider_noise_matches_spice():
    """`.noise v(out) v1 dec 1 1k 10k` on 1 kΩ ‖ 1 kΩ: √(4kT·500 Ω) at the
    output, twice that at the input, 2.731e-7 V over the band."""
    c = divider()
    r = noise(c, "out", "v1", "dec", 1, 1e3, 1e4)
    np.testing.assert_array_equal(np.asarray(r["frequency"]), [1e3, 1e4])
    np.testing.assert_allclose(np.asarray(r["onoise_spectrum"]), 2.8789e-9, rtol=2e-5)
    np.testing.assert_allclose(np.asarray(r["inoise_spectrum"]), 2 * np.asarray(r["onoise_spectrum"]), rtol=1e-12)
    np.testing.assert_allclose(float(r["onoise_total"]), 2.731e-7, rtol=2e-4)
    np.testing.assert_allclose(float(r["inoise_total"]), 2 * float(r["onoise_total"]), rtol=1e-12)
    share = math.sqrt(4 * BOLTZMANN * KELVIN / 1e3) * 500.0      # each resistor's, in V/√Hz
    for name in ("onoise_r1", "onoise_r2"):
        np.testing.assert_allclose(np.asarray(r[name]), share, rtol=1e-12)
    np.testing.assert_allclose(np.asarray(r["gain"]), 0.5, rtol=1e-12)
    # Output taken as out over in (held by the source): the same noise, the gain 0.5 − 1.
    flipped = noise(c, "out", "v1", "dec", 1, 1e3, 1e4, ref="in")
    np.testing.assert_allclose(np.asarray(flipped["onoise_spectrum"]), np.asarray(r["onoise_spectrum"]), rtol=1e-12)
    np.testing.assert_allclose(np.asarray(flipped["gain"]), -0.5, rtol=1e-12)
    # d onoise/d r2 of √(4kT r1 r2 / (r1 + r2)).
    grad = jax.grad(lambda r2: noise(c, "out", "v1", "dec", 1, 1e3, 1e4, {"r2": r2})["onoise_spectrum"][0])(1e3)
    exact = 0.5 * math.sqrt(4 * BOLTZMANN * KELVIN / 500.0) * (1e3 / 2e3) ** 2
    np.testing.assert_allclose(float(grad), exact, rtol=1e-9)


def test_device_noise_sources_reach_the_output_through_the_network(model_path):
    """The noise test model between a and b: thermal 4kT/r and flicker
    kf·|i|^af/f^ef between a and b, shot 2q|i| from b to ground. Every share
    is its density times |Z(out ← source)|², Z of the resistive network."""
    r_dev, r1, r2, kf, af, ef = 2e3, 1e3, 500.0, 1e-13, 1.0, 1.2
    c = Circuit()
    c.voltage_source("v1", "in", "0", 1.0, ac=1.0)
    c.resistor("r1", "in", "a", r1)
    c.device("x1", model_path("noise"), ["a", "b"], {"r": r_dev, "kf": kf, "af": af, "ef": ef})
    c.resistor("r2", "b", "0", r2)
    r = noise(c, "a", "v1", "dec", 1, 1.0, 1e3)
    f = np.asarray(r["frequency"])
    np.testing.assert_allclose(f, [1, 10, 100, 1000], rtol=1e-12)

    # Nodes a, b with the source's node at AC ground: Z = Y⁻¹.
    g1, gd, g2 = 1 / r1, 1 / r_dev, 1 / r2
    z = np.linalg.inv(np.array([[g1 + gd, -gd], [-gd, gd + g2]]))
    current = 1.0 / (r1 + r_dev + r2)
    kt4 = 4 * BOLTZMANN * KELVIN
    expected = {
        "onoise_x1_thermal": (z[0, 0] - z[0, 1]) ** 2 * kt4 / r_dev * np.ones_like(f),
        "onoise_x1_shot": z[0, 1] ** 2 * 2 * CHARGE * current * np.ones_like(f),
        "onoise_x1_flicker": (z[0, 0] - z[0, 1]) ** 2 * kf * current ** af / f ** ef,
        "onoise_r1": z[0, 0] ** 2 * kt4 / r1 * np.ones_like(f),
        "onoise_r2": z[0, 1] ** 2 * kt4 / r2 * np.ones_like(f),
    }
    for name, density in expected.items():
        np.testing.assert_allclose(np.asarray(r[name]) ** 2, density, rtol=1e-9, err_msg=name)
    total = sum(expected.values())
    np.testing.assert_allclose(np.asarray(r["onoise_spectrum"]), np.sqrt(total), rtol=1e-9)
    gain = g1 * z[0, 0]                    # 1 V at in drives g1 into a
    np.testing.assert_allclose(np.asarray(r["gain"]), gain, rtol=1e-9)
    np.testing.assert_allclose(np.asarray(r["inoise_spectrum"]), np.sqrt(total) / gain, rtol=1e-9)
    # Every share is a power law of f: the band integral is exact.
    white = sum(expected[k][0] for k in expected if k != "onoise_x1_flicker") * (f[-1] - f[0])
    flicker = expected["onoise_x1_flicker"][0] * (f[-1] ** (1 - ef) - 1) / (1 - ef)
    np.testing.assert_allclose(float(r["onoise_total"]), math.sqrt(white + flicker), rtol=1e-9)
    np.testing.assert_allclose(float(r["inoise_total"]), math.sqrt(white + flicker) / gain, rtol=1e-9)


def test_noise_between_internal_nodes_of_devices_sharing_a_model():
    """Two MOSFETs of one model with their drain and source resistances
    (so their noisy channels sit between internal nodes): each share is
    the model's density times |Z[out, di] − Z[out, si]|², Z the inverse
    of the circuit's G + jωC at the operating point, by a forward solve."""
    c = Circuit()
    c.voltage_source("vdd", "vdd", "0", 1.8)
    c.voltage_source("vg", "g", "0", 0.9, ac=1.0)
    c.capacitor("cl", "out", "0", 1e-12)
    c.device("m1", MOSFET, ["out", "g", "0", "0"], {"w": 10e-6, "l": 1e-6, "rd": 50.0, "rs": 20.0})
    c.device("m2", MOSFET, ["vdd", "vdd", "out", "0"], {"w": 2e-6, "l": 1e-6, "rd": 30.0, "rs": 10.0})
    r = noise(c, "out", "vg", "dec", 1, 1e3, 1e9)
    f = np.asarray(r["frequency"])

    system = System(c)
    x = np.asarray(op(c).x)
    values = system.default_params()
    ev = system.evaluate(jnp.asarray(x), system.dc_values(values), system.lin(values))
    g = np.zeros((system.size,) * 2)
    cm = np.zeros((system.size,) * 2)
    np.add.at(g, (system.rows, system.cols), np.asarray(ev.conductances))
    np.add.at(cm, (system.rows, system.cols), np.asarray(ev.capacitances))
    z = np.linalg.inv(g[None] + 2j * np.pi * f[:, None, None] * cm[None])
    out = system.unknowns.index("out")
    total = 0
    for device in c.devices:
        model = device.model
        column = [system.unknowns.index(n) if n != "0" else None for n in device.nodes]
        column += [system.unknowns.index(f"{device.name}#{n}") for n in model.nodes[model.num_terminals:]]
        volts = np.array([x[k] if k is not None else 0.0 for k in column])
        densities = np.asarray(model.noise(volts[None], device.params[None], f))[0]      # (F, sources)
        for s, ((a, b), source) in enumerate(zip(model.noise_pairs, model.noise_sources)):
            share = np.abs(z[:, out, column[a]] - z[:, out, column[b]]) ** 2 * densities[:, s]
            np.testing.assert_allclose(np.asarray(r[f"onoise_{device.name}_{source}"]) ** 2, share, rtol=1e-8)
            total = total + share
    assert np.all(total > 0)
    np.testing.assert_allclose(np.asarray(r["onoise_spectrum"]) ** 2, total, rtol=1e-8)


@pytest.mark.parametrize("call, message", [
    (lambda c: noise(c, "nowhere", "v1", "dec", 1, 1e3, 1e4), "not a node"),
    (lambda c: noise(c, "out", "r1", "dec", 1, 1e3, 1e4), "not an independent"),
    (lambda c: noise(c, "out", "v1", "dec", 1, 1e3, 1e4, ref="out"), "one node"),
    (lambda c: ac(c, "dec", 1, 1e3, 1e4, {"r9": 1.0}), "no element"),
])
def test_bad_noise_and_ac_requests_are_refused(call, message):
    with pytest.raises(CircuitError, match=message):
        call(divider())


# -- against ngspice: a PSP amplifier -----------------------------------------------

@needs_spice_and_psp
def test_psp_amplifier_ac_and_noise_match_ngspice(tmp_path):
    deck = f"""psp common-source amplifier
.model nch pspnqs103va type=1
vdd vdd 0 1.2
vg g 0 0.6 ac 1
rl vdd d 5k
cl d 0 100f
rg g gi 1k
n1 d gi 0 0 nch w=1u l=0.1u
.control
pre_osdi {PSP}
ac dec 2 1k 10g
wrdata {tmp_path}/ac.txt v(d)
noise v(d) vg dec 2 1k 10g
setplot noise1
wrdata {tmp_path}/noise.txt onoise_spectrum inoise_spectrum
setplot noise2
wrdata {tmp_path}/total.txt onoise_total inoise_total
.endc
.end
"""
    (tmp_path / "deck.cir").write_text(deck)
    run = subprocess.run([str(NGSPICE), "-b", str(tmp_path / "deck.cir")], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stdout[-2000:] + run.stderr[-2000:]
    spice_ac = np.loadtxt(tmp_path / "ac.txt")
    spice_noise = np.loadtxt(tmp_path / "noise.txt")
    spice_total = np.loadtxt(tmp_path / "total.txt").reshape(-1)

    c = Circuit()
    c.voltage_source("vdd", "vdd", "0", 1.2)
    c.voltage_source("vg", "g", "0", 0.6, ac=1.0)
    c.resistor("rl", "vdd", "d", 5e3)
    c.capacitor("cl", "d", "0", 100e-15)
    c.resistor("rg", "g", "gi", 1e3)
    c.device("n1", PSP, ["d", "gi", "0", "0"], {"type": 1, "w": 1e-6, "l": 1e-7})
    r = ac(c, "dec", 2, 1e3, 1e10)
    np.testing.assert_allclose(np.asarray(r["frequency"]), spice_ac[:, 0], rtol=1e-9)
    ours, theirs = np.asarray(r["v(d)"]), spice_ac[:, 1] + 1j * spice_ac[:, 2]
    np.testing.assert_allclose(np.asarray(db(ours)), np.asarray(db(theirs)), rtol=0, atol=0.01)
    np.testing.assert_allclose(np.asarray(phase(ours)), np.asarray(phase(theirs)), rtol=0, atol=0.1)

    n = noise(c, "d", "vg", "dec", 2, 1e3, 1e10)
    np.testing.assert_allclose(np.asarray(n["frequency"]), spice_noise[:, 0], rtol=1e-9)
    np.testing.assert_allclose(np.asarray(n["onoise_spectrum"]), spice_noise[:, 1], rtol=0.01)
    np.testing.assert_allclose(np.asarray(n["inoise_spectrum"]), spice_noise[:, 3], rtol=0.01)
    np.testing.assert_allclose([float(n["onoise_total"]), float(n["inoise_total"])],
                               [spice_total[1], spice_total[3]], rtol=0.01)

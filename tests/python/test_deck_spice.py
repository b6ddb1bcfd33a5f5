"""The decks of examples/decks read and run, against the reference
simulator on the same decks: the RLC filter (no PDK), and the IHP SG13G2
decks (an OTA, a ring oscillator, a standard-cell path at three corners,
the OTA's mismatch offset) where the PDK, the PSP library and ngspice are
beside the repository. The decks name the PDK's files bare; both
simulators find them through a search path (ours: ``path=``; ngspice's
copy of the deck gets absolute names).

Tolerances: operating points 1e-6 V, AC magnitude 0.01 dB and phase 0.1°,
noise densities 1%, DC sweeps 1e-5 V (the reference at tight
reltol), transient waveforms 1% of their swing, periods and
delays 0.5%, the mismatch offset's standard deviation 20% (two
independent estimates from 256 samples each differ by ~6% rms).
"""

import copy
import dataclasses
import pathlib
import re

import numpy as np
import pytest

import jax

import corvel
import corvel.circuit as cc
from spice_reference import NGSPICE, PDK, PSP, SEARCH, for_ngspice, run_deck, table

jax.config.update("jax_enable_x64", True)

DECKS = pathlib.Path(__file__).resolve().parents[2] / "examples" / "decks"
MODELS = pathlib.Path(corvel.__file__).parent / "models"

needs_ngspice = pytest.mark.skipif(not NGSPICE.is_file(), reason="ngspice is absent")
needs_pdk = pytest.mark.skipif(not ((PDK / "models" / "cornerMOSlv.lib").is_file() and PSP.is_file()
                                    and NGSPICE.is_file()),
                               reason="the IHP PDK files, the PSP library or ngspice are absent")


def deck_text(name: str, replace=()) -> str:
    text = (DECKS / name).read_text()
    for old, new in replace:
        assert old in text
        text = text.replace(old, new)
    return text


def spice_deck(text: str, control: str) -> str:
    """ngspice's copy of the deck running only ``control`` (its vectors
    written on one scale), not the deck's own .op."""
    return for_ngspice(text, ["set wr_singlescale", control], op=False)


def ours(text: str, tmp_path, **kwargs) -> tuple[cc.Deck, dict]:
    path = tmp_path / "ours.cir"
    path.write_text(text)
    d = cc.read(path, path=SEARCH, **kwargs)
    return d, cc.run_deck(d)


def crossings(t, v, level, rising=True):
    """Times where v crosses level (rising or falling), linearly interpolated."""
    v = np.asarray(v) - level
    k = np.flatnonzero((v[:-1] < 0) & (v[1:] >= 0) if rising else (v[:-1] > 0) & (v[1:] <= 0))
    return t[k] - v[k] * (t[k + 1] - t[k]) / (v[k + 1] - v[k])


def db(z):
    return 20 * np.log10(np.abs(z))


def compare_ac(mine, frequency, reference):
    f, re, im = reference.T
    np.testing.assert_allclose(frequency, f, rtol=1e-7)  # wrdata writes 9 digits
    ref = re + 1j * im
    worst = np.max(np.abs(db(mine) - db(ref))), np.max(np.abs(np.angle(mine / ref, deg=True)))
    print(f"AC: {worst[0]:.2e} dB, {worst[1]:.2e} degrees")
    assert worst[0] < 0.01 and worst[1] < 0.1


@needs_ngspice
def test_rlc_filter_ac_and_step_equal_the_reference(tmp_path):
    text = deck_text("rlc_filter.cir")
    run_deck(spice_deck(text, f"run\nsetplot ac1\nwrdata {tmp_path}/ac.txt v(out)\n"
                               f"setplot tran1\nwrdata {tmp_path}/tran.txt v(out) v(mid)"), tmp_path)
    _, r = ours(text, tmp_path)
    compare_ac(r["ac"]["v(out)"], r["ac"]["frequency"], table(tmp_path / "ac.txt"))
    t, out, mid = table(tmp_path / "tran.txt").T
    for name, ref in (("v(out)", out), ("v(mid)", mid)):
        mine = np.interp(t, r["tran"]["time"], r["tran"][name])
        print(f"{name}: {np.max(np.abs(mine - ref)) / np.ptp(ref):.2e} of the swing")
        assert np.max(np.abs(mine - ref)) < 0.01 * np.ptp(ref), name


@needs_pdk
def test_ota_operating_point_ac_and_noise_equal_the_reference(tmp_path):
    text = deck_text("ota.cir")
    run_deck(spice_deck(text, f"op\nprint v(out) v(n1) v(tail) > {tmp_path}/op.txt\n"
                               f"ac dec 10 1k 10g\nwrdata {tmp_path}/ac.txt v(out)\n"
                               f"noise v(out) vinp dec 10 1k 100meg\nsetplot noise1\n"
                               f"wrdata {tmp_path}/noise.txt onoise_spectrum\n"
                               "option reltol=1e-7 vntol=1e-10\n"
                               f"dc vinp 0.5 0.7 5m\nwrdata {tmp_path}/dc.txt v(out) v(tail)"), tmp_path)
    d, r = ours(text, tmp_path)
    assert [a.kind for a in d.analyses] == ["op", "ac", "noise", "dc"]
    printed = dict(line.replace(" ", "").split("=") for line in (tmp_path / "op.txt").read_text().splitlines()
                   if "=" in line)
    for node in ("out", "n1", "tail"):
        assert float(r["op"][f"v({node})"]) == pytest.approx(float(printed[f"v({node})"]), abs=1e-6)
    compare_ac(r["ac"]["v(out)"], r["ac"]["frequency"], table(tmp_path / "ac.txt"))
    f, density = table(tmp_path / "noise.txt").T
    np.testing.assert_allclose(r["noise"]["frequency"], f, rtol=1e-7)  # wrdata writes 9 digits
    print(f"noise: {np.max(np.abs(r['noise']['onoise_spectrum'] / density - 1)):.2e} relative")
    np.testing.assert_allclose(r["noise"]["onoise_spectrum"], density, rtol=0.01)
    # The open-loop transfer curve: the output crosses from near the rail to near the tail. The gain
    # (~50) magnifies ngspice's default stopping (reltol 1e-3, each point from the last) to ~1e-3 V,
    # so its sweep runs at reltol 1e-7 and vntol 1e-10 (after the other analyses).
    sweep, out, tail = table(tmp_path / "dc.txt").T
    np.testing.assert_allclose(r["dc"]["sweep"], sweep, rtol=1e-7)
    assert np.ptp(out) > 0.5
    for name, ref in (("v(out)", out), ("v(tail)", tail)):
        print(f"dc {name}: {np.max(np.abs(r['dc'][name] - ref)):.2e} V")
        np.testing.assert_allclose(r["dc"][name], ref, rtol=0, atol=1e-5)


@needs_pdk
def test_ring_oscillator_period_equals_the_reference(tmp_path):
    text = deck_text("ring_oscillator.cir")
    run_deck(spice_deck(text, f"run\nwrdata {tmp_path}/tran.txt v(n1)"), tmp_path)
    _, r = ours(text, tmp_path)
    t, v = table(tmp_path / "tran.txt").T

    def period(t, v):
        rising = crossings(t, v, 0.6)
        assert len(rising) >= 4
        return np.mean(np.diff(rising[-4:]))

    mine, ref = period(r["tran"]["time"], r["tran"]["v(n1)"]), period(t, v)
    print(f"period: {mine:.4e} s, reference {ref:.4e} s")
    assert mine == pytest.approx(ref, rel=0.005)


@needs_pdk
def test_ring_held_by_ic_starts_from_its_operating_point(tmp_path):
    # The operating point's Newton steps from the held nodes run far enough
    # for NaN device outputs: the sparse solve must let Newton recover, not stop.
    text = deck_text("ring_oscillator.cir", [(".tran 2p 3n", ".ic v(n1)=0 v(n2)=1.2\n.tran 2p 20p")])
    _, r = ours(text, tmp_path)
    start = {node: float(r["tran"][f"v({node})"][0]) for node in ("n1", "n2", "n3", "n4")}
    assert start == pytest.approx({"n1": 0.0, "n2": 1.2, "n3": 0.0, "n4": 1.2}, abs=1e-3)


@needs_pdk
@pytest.mark.parametrize("corner", ["mos_ss", "mos_tt", "mos_ff"])
def test_standard_cell_path_delays_equal_the_reference(tmp_path, corner):
    text = deck_text("cell_path.cir", [("cornerMOSlv.lib mos_tt", f"cornerMOSlv.lib {corner}")])
    run_deck(spice_deck(text, f"run\nwrdata {tmp_path}/tran.txt v(in) v(out)"), tmp_path)
    _, r = ours(text, tmp_path)
    t, vin, vout = table(tmp_path / "tran.txt").T

    def delays(t, vin, vout):
        # The path inverts three times: the output falls after the input rises.
        return (crossings(t, vout, 0.6, False)[0] - crossings(t, vin, 0.6, True)[0],
                crossings(t, vout, 0.6, True)[0] - crossings(t, vin, 0.6, False)[0])

    mine = delays(r["tran"]["time"], r["tran"]["v(in)"], r["tran"]["v(out)"])
    ref = delays(t, vin, vout)
    print(f"{corner} delays: {mine}, reference {ref}")
    assert mine == pytest.approx(ref, rel=0.005)


@needs_pdk
def test_ota_mismatch_offset_distribution_matches_the_reference(tmp_path):
    text = deck_text("ota_mismatch.cir")
    count = 256
    run_deck(spice_deck(text, "setseed 11\nset appendwrite\nlet k = 0\n"
                               f"while k < {count}\n  reset\n  op\n  let offset = v(out) - v(inp)\n"
                               f"  wrdata {tmp_path}/offset.txt offset\n  let k = k + 1\nend"), tmp_path)
    reference = table(tmp_path / "offset.txt")[:, -1]
    assert reference.size == count
    d, r = ours(text, tmp_path, samples=count, seed=11)
    # Each transistor draws its own mismatch per sample: 5 devices, w, l, delvto, factuo varying.
    assert len(d.samples.devices) == 5
    offset = r["op"]["v(out)"] - r["op"]["v(inp)"]
    assert offset.shape == (count,) and np.all(np.isfinite(offset))
    print(f"offset: mean {np.mean(offset):.3e} std {np.std(offset):.3e}; "
          f"reference mean {np.mean(reference):.3e} std {np.std(reference):.3e}")
    assert np.std(offset) == pytest.approx(np.std(reference), rel=0.2)
    assert abs(np.mean(offset) - np.mean(reference)) < 3 * np.std(reference) / np.sqrt(count) * 1.5
    # The nominal draw is the deck at its means: no offset beyond the mirror's systematic one.
    nominal = cc.run_deck(cc.read(tmp_path / "ours.cir", path=SEARCH, nominal=True))["op"]
    assert abs(float(nominal["v(out)"] - nominal["v(inp)"])) < 0.5 * np.std(reference)


@needs_pdk
def test_every_corner_section_reads(tmp_path):
    sections = re.findall(r"^\.lib\s+(\S+)\s*$", (PDK / "models" / "cornerMOSlv.lib").read_text(), re.I | re.M)
    assert {"mos_tt", "mos_ss", "mos_ff", "mos_tt_mismatch", "mos_tt_stat"} <= {x.lower() for x in sections}
    for section in sections:
        (tmp_path / "c.cir").write_text(
            f"corner\n.lib cornerMOSlv.lib {section}\nvdd d 0 1.2\nxn d d 0 0 sg13_lv_nmos w=1u l=0.13u\n"
            "xp d d 0 0 sg13_lv_pmos w=1u l=0.13u ng=2\n.control\npre_osdi psp103_nqs.osdi\n.endc\n")
        d = cc.read(tmp_path / "c.cir", path=SEARCH, seed=1)
        rows = {dev.name: dict(zip(dev.model.param_names, dev.params)) for dev in d.circuit.devices}
        assert set(rows) == {"n.xn.nsg13_lv_nmos", "n.xp.nsg13_lv_pmos"}, section
        assert rows["n.xn.nsg13_lv_nmos"]["TYPE"] == 1 and rows["n.xp.nsg13_lv_pmos"]["TYPE"] == -1
        assert rows["n.xp.nsg13_lv_pmos"]["NF"] == 2
        # The instance's geometry reaches the device (drawn a little off it in the mismatch sections).
        assert rows["n.xn.nsg13_lv_nmos"]["L"] == pytest.approx(0.13e-6, rel=0.05), section
        assert rows["n.xp.nsg13_lv_pmos"]["W"] == pytest.approx(1e-6, rel=0.05), section


@needs_pdk
def test_global_process_variation_is_one_draw_per_sample_shared_by_every_device(tmp_path):
    text = ("stat\n.lib cornerMOSlv.lib mos_tt_stat\nvdd d 0 1.2\n"
            "xm1 d d 0 0 sg13_lv_nmos w=1u l=0.13u\nxm2 d d 0 0 sg13_lv_nmos w=2u l=0.13u\n"
            ".control\npre_osdi psp103_nqs.osdi\n.endc\n")
    (tmp_path / "stat.cir").write_text(text)
    d = cc.read(tmp_path / "stat.cir", path=SEARCH, samples=64, seed=2)
    one, two = (d.samples.devices[f"n.xm{k}.nsg13_lv_nmos"] for k in (1, 2))
    assert set(one) == set(two) and "VFBO" in one
    np.testing.assert_array_equal(one["VFBO"], two["VFBO"])
    assert np.std(one["VFBO"]) > 0


def test_diode_rectifier_equals_the_circuit_built_by_hand(tmp_path):
    # ngspice refuses this OSDI 0.4 library, so the check is the same circuit built directly.
    d = cc.read(DECKS / "diode_rectifier.cir", path=[MODELS])
    r = cc.run_deck(d)["tran"]
    c = cc.Circuit()
    c.voltage_source("vin", "in", "0", waveform=cc.Sin(0, 2, 1e3))
    c.device("n1", str(MODELS / "diode.osdi"), ["in", "out"], {"is": 1e-14, "n": 1.05, "rs": 2, "cj0": 2e-12,
                                                               "area": 1})
    c.resistor("rload", "out", "0", 1e3)
    c.capacitor("cload", "out", "0", 1e-6)
    hand = cc.tran(c, 10e-6, 3e-3)
    np.testing.assert_allclose(r["time"], np.asarray(hand["time"]), rtol=1e-12)
    np.testing.assert_allclose(r["v(out)"], np.asarray(hand["v(out)"]), rtol=1e-9, atol=1e-12)
    assert 1.0 < np.max(r["v(out)"]) < 2.0      # rectified: a peak below the 2 V source's
    assert d.libraries and all(pathlib.Path(p).parent == MODELS.resolve() for p in d.libraries)


def test_diode_rectifier_equals_a_fine_fixed_step_run_and_the_diode_equation():
    # Step control against a 0.5 µs fixed-step trapezoidal run of the deck's circuit: 1% of the swing.
    d = cc.read(DECKS / "diode_rectifier.cir", path=[MODELS])
    r = cc.run_deck(d)["tran"]
    t, out, vin = r["time"], r["v(out)"], r["v(in)"]
    fine = cc.tran(d.circuit, 10e-6, 3e-3, step=0.5e-6)
    reference = np.interp(t, np.asarray(fine["time"]), np.asarray(fine["v(out)"]))
    print(f"fixed step: {np.max(np.abs(out - reference)) / np.ptp(reference):.2e} of the swing")
    assert np.max(np.abs(out - reference)) < 0.01 * np.ptp(reference)
    # At the output's peak in the last period the load capacitor carries no current, so the diode
    # carries v(out)/R and drops n·Vt·ln(1 + I/is) + I·rs (Vt at 27 °C): v(in) - v(out) equals it.
    # Tolerance 5 mV: the peak is located on the fine run's 0.5 µs grid, where the source moves
    # ~3 mV per step near its crest and the 2 pF junction current is ~1e-4 of the load's.
    ft, fout, fin = (np.asarray(fine[k]) for k in ("time", "v(out)", "v(in)"))
    last = ft >= 2e-3
    k = np.flatnonzero(last)[np.argmax(fout[last])]
    current = fout[k] / 1e3
    drop = 1.05 * 1.380649e-23 * 300.15 / 1.602176634e-19 * np.log1p(current / 1e-14) + 2 * current
    print(f"peak {fout[k]:.4f} V at {ft[k] * 1e3:.4f} ms: drop {fin[k] - fout[k]:.4f} V, diode equation {drop:.4f} V")
    assert fin[k] - fout[k] == pytest.approx(drop, abs=5e-3)
    assert 0.5 < drop < 0.8


def _input_pair_shifted(d: cc.Deck, keys, h: float) -> tuple[cc.Circuit, cc.Samples | None]:
    """The deck's circuit (and samples) with the width of the devices ``keys`` moved by h."""
    circuit = copy.copy(d.circuit)
    circuit.__dict__.pop("_compiled_cache", None)
    devices = []
    for device in circuit.devices:
        if f"{device.name}.w" in keys:
            row = device.params.copy()
            row[device.model.param_index("w")] += h
            device = dataclasses.replace(device, params=row)
        devices.append(device)
    circuit.devices = devices
    circuit._version += 1
    if d.samples is None:
        return circuit, None
    sampled = {name: dict(p) for name, p in d.samples.devices.items()}
    for key in keys:
        row = sampled[key[:-2]]
        w = next(k for k in row if k.lower() == "w")
        row[w] = np.asarray(row[w]) + h
    return circuit, cc.Samples(d.samples.count, devices=sampled, elements=d.samples.elements)


# The PDK's subcircuit wraps each transistor: the model sees the flattened device n.xm1.nsg13_lv_nmos,
# whose w is the X line's w plus its mismatch draw. Both input-pair devices move together.
PAIR = ("n.xm1.nsg13_lv_nmos.w", "n.xm2.nsg13_lv_nmos.w")


@needs_pdk
@pytest.mark.parametrize("keys", [PAIR[:1], PAIR[1:], PAIR])
def test_ota_mismatch_offset_derivative_by_the_input_pair_width_equals_a_finite_difference(keys):
    # One draw: d offset / d w of each input device and of both, through params "device.w", against a
    # central difference of ±1 nm (5e-4 of w): 1e-4 relative, far below the ~5e-2 a wrong device gives.
    d = cc.read(DECKS / "ota_mismatch.cir", path=SEARCH, seed=11)
    own = {f"{dev.name}.w": dev.params[dev.model.param_index("w")] for dev in d.circuit.devices}

    def offset(dw):
        r = cc.op(d.circuit, {key: own[key] + dw for key in keys})
        return r["v(out)"] - r["v(inp)"]

    def shifted(h):
        r = cc.op(_input_pair_shifted(d, keys, h)[0])
        return float(r["v(out)"] - r["v(inp)"])

    h = 1e-9
    grad, fd = float(jax.grad(offset)(0.0)), (shifted(h) - shifted(-h)) / (2 * h)
    print(f"{keys}: {grad:.6e} V/m, finite difference {fd:.6e} V/m")
    assert grad == pytest.approx(fd, rel=1e-4)


@needs_pdk
def test_ota_mismatch_offset_sigma_derivative_by_the_input_pair_width_equals_a_finite_difference():
    # σ of the 256 offsets (draws held as drawn) by the pair's common width, against ±1 nm: 1%.
    d = cc.read(DECKS / "ota_mismatch.cir", path=SEARCH, samples=256, seed=11)
    own = {f"{dev.name}.w": dev.params[dev.model.param_index("w")] for dev in d.circuit.devices}

    def sigma(dw):
        r = cc.op(d.circuit, {key: own[key] + dw for key in PAIR}, samples=d.samples)
        return jax.numpy.std(r["v(out)"] - r["v(inp)"])

    def shifted(h):
        circuit, samples = _input_pair_shifted(d, PAIR, h)
        r = cc.op(circuit, samples=samples)
        return float(np.std(np.asarray(r["v(out)"] - r["v(inp)"])))

    h = 1e-9
    grad, fd = float(jax.grad(sigma)(0.0)), (shifted(h) - shifted(-h)) / (2 * h)
    print(f"d sigma / d w: {grad:.4e} V/m, finite difference {fd:.4e} V/m")
    assert grad == pytest.approx(fd, rel=0.01)

"""The amplifier noise example (examples/amplifier_noise.py) against the
closed-form small-signal formulas of its circuit, from the device's own
conductances and capacitances at the operating point."""

import pathlib
import sys

import numpy as np
import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
sys.path.insert(0, str(EXAMPLES))

import amplifier_noise as amp  # noqa: E402

BOLTZMANN = 1.380649e-23
KF = 1e-25  # the packaged MOSFET's flicker coefficient, V^2 F
COX = 8.6e-3  # its default oxide capacitance, F/m^2


@pytest.fixture(scope="module")
def analysis():
    if not amp.PACKAGED_MOSFET.is_file():
        pytest.skip("the package carries no MOSFET model")
    return amp.analyse(41)  # 1 Hz to 10 GHz, 4 per decade


def test_operating_point_satisfies_kcl(analysis):
    op = analysis.op
    # No DC gate current: the gate sits at the bias; the drain current flows through RL.
    assert op["gate"] == pytest.approx(amp.VBIAS, abs=1e-12)
    assert (amp.VDD - op["out"]) / amp.RL == pytest.approx(op["ids"], rel=1e-10)
    assert 0.1 < op["out"] < amp.VDD - 0.1  # saturation, a useful stage


def test_gain_matches_the_two_node_formula(analysis):
    G, C, f = analysis.G, analysis.C, analysis.frequencies
    w = 2 * np.pi * f
    y = G[None] + 1j * w[:, None, None] * C[None]
    # Cramer's rule on the two nodes, vin entering the gate through Cc.
    det = y[:, 0, 0] * y[:, 1, 1] - y[:, 0, 1] * y[:, 1, 0]
    gain = -y[:, 1, 0] * (1j * w * amp.CC) / det
    np.testing.assert_allclose(analysis.gain, gain, rtol=1e-9)
    # Midband (Cc a short, CL open): -gm / (gds + 1/RL).
    op = analysis.op
    midband = abs(analysis.gain[np.argmin(np.abs(f - 1e4))])
    assert midband == pytest.approx(op["gm"] / (op["gds"] + 1 / amp.RL), rel=1e-3)


def test_output_noise_matches_closed_forms(analysis):
    op, f = analysis.op, analysis.frequencies
    kt = BOLTZMANN * amp.TEMPERATURE
    # The model's own densities: (8/3) kT gm and KF gm^2 / (Cox W L f).
    thermal = 8 / 3 * kt * op["gm"]
    flicker = KF * op["gm"] ** 2 / (COX * amp.CARD["w"] * amp.CARD["l"] * f)
    np.testing.assert_allclose(analysis.densities[:, 0], thermal, rtol=1e-9)
    np.testing.assert_allclose(analysis.densities[:, 1], flicker, rtol=1e-9)
    # Output noise: drain sources and RL see |Z_out,out|^2, RB sees |Z_out,gate|^2.
    w = 2 * np.pi * f
    y = analysis.G[None] + 1j * w[:, None, None] * analysis.C[None]
    det = y[:, 0, 0] * y[:, 1, 1] - y[:, 0, 1] * y[:, 1, 0]
    z_oo, z_og = y[:, 0, 0] / det, -y[:, 1, 0] / det
    expected = (np.abs(z_oo) ** 2 * (thermal + flicker + 4 * kt / amp.RL)
                + np.abs(z_og) ** 2 * 4 * kt / amp.RB)
    np.testing.assert_allclose(analysis.output_noise, expected, rtol=1e-9)
    assert set(analysis.contributions) == {"M1 thermal", "M1 flicker", "RL thermal", "RB thermal"}
    # The 1/f corner: KF gm / (Cox W L (8/3) kT), inside the plotted range.
    corner = KF * op["gm"] / (COX * amp.CARD["w"] * amp.CARD["l"] * 8 / 3 * kt)
    assert amp.corner_frequency(analysis) == pytest.approx(corner, rel=1e-6)
    assert f[0] < corner < f[-1]


# The plot is written by default, named after the example, or where --out
# (or its older name --plot) says; the last line names the file.
@pytest.mark.parametrize("option, name", [(None, "amplifier_noise.png"), ("--out", "noise.png"),
                                          ("--plot", "noise.png")])
def test_command_writes_the_plot(tmp_path, monkeypatch, capsys, option, name):
    if not amp.PACKAGED_MOSFET.is_file():
        pytest.skip("the package carries no MOSFET model")
    monkeypatch.chdir(tmp_path)
    amp.main(["--points", "21"] + ([option, name] if option else []))
    assert (tmp_path / name).stat().st_size > 1000
    printed = capsys.readouterr().out
    assert "1/f corner" in printed
    assert printed.splitlines()[-1] == f"plot written to {name}"

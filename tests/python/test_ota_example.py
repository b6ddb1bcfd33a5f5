"""The OTA example: its operating point, AC gain and phase, and output
noise against the textbook formulas from the transistors' own
small-signal values at the operating point."""

import pathlib
import sys

import numpy as np
import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
sys.path.insert(0, str(EXAMPLES))

import ota  # noqa: E402


@pytest.fixture(scope="module")
def analysed():
    circuit = ota.ota(ota.PACKAGED_MOSFET, ota.PACKAGED)
    op, ac, noise = ota.analyse(circuit, points=20)
    return circuit, op, ac, noise


def test_gain_pole_and_noise_follow_the_small_signal_formulas(analysed):
    circuit, op, ac, noise = analysed
    # Balanced inputs: the mirror sets out near x, all five in saturation.
    assert float(op["v(out)"]) == pytest.approx(float(op["v(x)"]), abs=0.2)
    hand = ota.formulas(circuit, op, 1e3)
    f, gain = np.asarray(ac["frequency"]), np.asarray(ac["v(out)"])
    # gm1/(gds2 + gds4) holds to the mirror's finite gain (gds3/gm3 ~ 1%).
    assert abs(gain[0]) == pytest.approx(hand["gain"], rel=0.02)
    assert abs(np.angle(gain[0], deg=True)) < 0.1
    # The output pole: -3 dB and -45° at (gds2 + gds4)/(2π CL), to the
    # mirror pole's influence.
    at_pole = np.interp(np.log(hand["pole"]), np.log(f), np.abs(gain))
    assert at_pole == pytest.approx(abs(gain[0]) / np.sqrt(2), rel=0.03)
    phase = np.interp(np.log(hand["pole"]), np.log(f), np.unwrap(np.angle(gain)))
    assert np.degrees(phase) == pytest.approx(-45.0, abs=3.0)
    # Output noise at 1 kHz: the four channels' current noise over the
    # output conductance (the tail's noise is common mode).
    fn = np.asarray(noise["frequency"])
    k = int(np.argmin(np.abs(fn - 1e3)))
    assert fn[k] == pytest.approx(1e3)
    assert float(noise["onoise_spectrum"][k]) ** 2 == pytest.approx(hand["noise"], rel=0.03)
    # The input-referred density is the output one over the gain.
    assert float(noise["inoise_spectrum"][k]) == pytest.approx(
        float(noise["onoise_spectrum"][k]) / abs(np.interp(1e3, f, np.abs(gain))), rel=1e-3)


def test_the_example_runs_and_writes_its_plot(tmp_path, capsys):
    ota.main(["--out", str(tmp_path / "ota.png")])
    out = capsys.readouterr().out
    assert "gm1/(gds2 + gds4)" in out and (tmp_path / "ota.png").stat().st_size > 0

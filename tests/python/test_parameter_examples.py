"""The examples built on derivatives with respect to parameters, each run as
its command on a small size: fitting card parameters (optimistix) and sizing
the ring oscillator's widths through its transient."""

import pathlib
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
sys.path.insert(0, str(EXAMPLES))

from shared_models import REAL_MOSFET  # noqa: E402

FIT_CASES = [pytest.param([], id="packaged"),
             pytest.param(["--psp"], id="psp", marks=pytest.mark.skipif(
                 not REAL_MOSFET.is_file(), reason="the real PSP 103 library is not present"))]


@pytest.mark.parametrize("argv", FIT_CASES)
def test_fitting_recovers_the_card(tmp_path, capsys, argv):
    pytest.importorskip("optimistix")
    pytest.importorskip("matplotlib")
    import fit_card
    out = tmp_path / "fit.png"
    worst = fit_card.main(argv + ["--points", "13", "--out", str(out)])
    assert worst <= 1e-6
    assert "Levenberg-Marquardt steps" in capsys.readouterr().out
    assert out.stat().st_size > 1000


def test_sizing_gradient_matches_finite_differences_and_moves_the_period(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    import ring_oscillator_sizing
    out = tmp_path / "sizing.png"
    history, gradient, differences = ring_oscillator_sizing.main(
        ["--stages", "3", "--periods", "2.5", "--steps-per-stage", "4", "--iterations", "1",
         "--out", str(out)])
    for got, want in zip(gradient, differences):
        assert got == pytest.approx(want, rel=1e-3)
    assert gradient[0] < 0 < gradient[1]  # a wider n-channel is faster, a wider p-channel slower here
    target = 1.1 * history[0][1]
    assert abs(history[-1][1] / target - 1) < 0.5 * abs(history[0][1] / target - 1)
    assert "by finite differences" in capsys.readouterr().out
    assert out.stat().st_size > 1000

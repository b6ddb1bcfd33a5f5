"""The Monte Carlo example: its arguments, its samples against the same
circuits simulated alone, the gradient of the mean period against finite
differences, failed samples left out, and the run split over two processes;
on the packaged MOSFET with few stages and samples."""

import pathlib
import subprocess
import sys

import numpy as np
import pytest

import jax
import jax.numpy as jnp

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
sys.path.insert(0, str(EXAMPLES))

import corvel.circuit as cc  # noqa: E402
import monte_carlo  # noqa: E402
from corvel.circuit._mna import System  # noqa: E402

SMALL = ["--stages", "3", "--samples", "4", "--periods", "3", "--steps-per-stage", "6"]


@pytest.mark.parametrize("argv, message", [
    (["--samples", "0"], "--samples must be at least 1"),
    (["--sigma-vt", "-0.01"], "must not be negative"),
    (["--sigma-u", "-1"], "must not be negative"),
    (["--stages", "4"], "must be odd and at least 3"),
    (["--stages", "1"], "must be odd and at least 3"),
    (["--samples", "3", "--processes", "2"], "3 samples cannot be split evenly over 2 processes"),
    (["--processes", "3"], "--processes must be 1 or 2"),
    (["--sigma-vt", "nan"], "must be finite"),
    (["--sigma-u", "inf"], "must be finite"),
    (["--steps-per-stage", "0"], "--steps-per-stage must be at least 1, got 0"),
    (["--periods", "0"], "--periods must be a positive number, got 0"),
    (["--periods", "nan"], "--periods must be a positive number, got nan"),
    (["--stages", "3", "--steps-per-stage", "1", "--periods", "0.1"], "less than one time step"),
    # 1 + N(0, 1) is below zero one draw in six: a negative gain.
    (["--samples", "8", "--sigma-u", "1"], "a negative gain is not physical"),
    (["--save", "{tmp}/missing/mc.npz"], "--save {tmp}/missing/mc.npz: No such file or directory"),
    (["--out", "{tmp}/missing/mc.png"], "--out {tmp}/missing/mc.png: No such file or directory"),
    (["--out", "{tmp}/mc.xyz"], "matplotlib writes no '.xyz' files"),
])
def test_bad_arguments_get_one_line_and_an_error_status(argv, message, tmp_path):
    argv = [a.format(tmp=tmp_path) for a in argv]
    with pytest.raises(SystemExit) as refused:  # from the arguments alone: nothing loaded or compiled
        monte_carlo.parse(argv)
    text = str(refused.value.code)
    assert text.startswith("monte_carlo.py: error: ") and "\n" not in text
    assert message.format(tmp=tmp_path) in text
    assert list(tmp_path.iterdir()) == []


def test_output_files_are_named_as_written_and_probed_without_a_trace(tmp_path):
    kept = tmp_path / "kept.png"
    kept.write_bytes(b"before")
    args = monte_carlo.parse(["--save", str(tmp_path / "mc"), "--out", str(kept)])
    assert args.save == str(tmp_path / "mc.npz")  # the name np.savez gives it, and the report prints
    assert monte_carlo.parse(["--out", str(tmp_path / "plot")]).out == str(tmp_path / "plot.png")
    assert sorted(tmp_path.iterdir()) == [kept] and kept.read_bytes() == b"before"


@pytest.mark.parametrize("delvto, factuo, widths, message", [
    (np.nan, 1.0, None, "vto came out NaN for device 3 of sample 1"),
    (0.0, np.nan, None, "kp came out NaN for device 3 of sample 1"),
    (0.0, 1.0, (1e-6, np.nan), "w came out NaN for device 1 of sample 0"),
])
def test_a_computed_nan_parameter_is_an_error_not_the_default(delvto, factuo, widths, message):
    args = monte_carlo.parse(["--stages", "3", "--samples", "2"])
    shifts, factors = np.zeros((2, 6)), np.ones((2, 6))
    shifts[1, 3], factors[1, 3] = delvto, factuo
    with pytest.raises(ValueError, match=f"^{message};"):
        monte_carlo.mismatch(args, shifts, factors, widths)


def test_a_bad_command_exits_with_an_error_status():
    result = subprocess.run([sys.executable, str(EXAMPLES / "monte_carlo.py"), "--stages", "4"],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.strip() == "monte_carlo.py: error: --stages must be odd and at least 3, got 4"


def drawn_cards(shift, factor) -> list[dict]:
    """One sample's packaged-MOSFET cards in the ring's device order: stage
    s's NMOS takes draw column 2s, its PMOS column 2s + 1, each threshold
    shifted and gain scaled."""
    nmos, pmos, cards = monte_carlo.NMOS, monte_carlo.PMOS, []
    for s in range(len(shift) // 2):
        cards += [dict(nmos, vto=nmos["vto"] + shift[2 * s], kp=nmos["kp"] * factor[2 * s]),
                  dict(pmos, vto=pmos["vto"] + shift[2 * s + 1], kp=pmos["kp"] * factor[2 * s + 1])]
    return cards


def alone(circuit, vdd=1.8, periods=3) -> float:
    """The period of one circuit of the SMALL run (or as long as `periods`
    estimated periods), simulated without samples (its own solver, no map)."""
    step = monte_carlo.STAGE_DELAY / 6
    r = cc.tran(circuit, step, periods * 36 * step, {"vdd": vdd}, step=step, method="euler", uic=True)
    return float(monte_carlo.period(r["v(n0)"], step, vdd / 2))


def test_each_draw_reaches_the_device_it_names():
    # The rows the samples' devices are set up with, since a period cannot
    # tell: the cards' n and p transistors are equally strong, so a stage's
    # n and p draws swapped mirror the ring and leave its period as it was.
    args = monte_carlo.parse(SMALL)
    delvto, factuo = monte_carlo.draw(args)
    circuit, samples = monte_carlo.mismatch(args, delvto, factuo)
    (group,) = System(circuit, samples=samples).groups
    assert group.params.shape[:2] == (4, 6) and group.names == ("mn0", "mp0", "mn1", "mp1", "mn2", "mp2")
    for k in range(4):
        single = monte_carlo.ring(3, cards=drawn_cards(delvto[k], factuo[k]))
        np.testing.assert_array_equal(group.params[k], np.stack([d.params for d in single.devices]))


def test_samples_equal_separate_runs_and_the_gradient_matches(tmp_path, capsys):
    out, saved = tmp_path / "mc.png", tmp_path / "mc.npz"
    periods, (mean, sigma), gradient = monte_carlo.main(
        SMALL + ["--sigma-vt", "0.03", "--save", str(saved), "--out", str(out)])
    text = capsys.readouterr().out
    assert out.stat().st_size > 1000 and f"plot written to {out}" in text.splitlines()[-1]
    data = np.load(saved)
    assert data["delvto"].shape == data["factuo"].shape == (4, 6) and data["period"].shape == (4,)
    np.testing.assert_array_equal(data["period"], periods)
    assert np.all(np.isfinite(periods)) and data["converged"].all() and "failed" not in text
    assert sigma > 0 and np.ptp(periods) > 1e-3 * mean

    # Each sample alone, as a single circuit: its devices' cards written out
    # from the saved draws.
    for k in (0, 3):
        expected = alone(monte_carlo.ring(3, cards=drawn_cards(data["delvto"][k], data["factuo"][k])))
        assert periods[k] == pytest.approx(expected, rel=1e-9, abs=0)

    through, fd = gradient
    assert np.all(np.sign(through) == np.sign(fd))
    np.testing.assert_allclose(through, fd, rtol=2e-2)
    assert "relative difference" in text


def test_huge_mismatch_leaves_failed_and_stopped_samples_out(tmp_path, capsys):
    # σ(VT) = 1 V: some samples' rings stop (a device that never turns on
    # or off). No sample may report a period from voltages that ran away:
    # each one with a period has the period of its circuit alone, the others
    # are counted and left out of the statistics.
    argv = ["--stages", "3", "--samples", "8", "--periods", "3", "--steps-per-stage", "6", "--sigma-vt", "1",
            "--out", str(tmp_path / "mc.png")]
    args = monte_carlo.parse(argv)
    delvto, factuo = monte_carlo.draw(args)
    periods, converged, times, gradient = monte_carlo.run(args, delvto, factuo)
    assert np.isnan(periods[~converged]).all()
    ok = converged & np.isfinite(periods)
    assert 1 <= ok.sum() < 8 and np.isfinite(gradient[0]).all()
    for k in np.flatnonzero(ok)[:2]:
        assert periods[k] == pytest.approx(alone(monte_carlo.ring(3, cards=drawn_cards(delvto[k], factuo[k]))),
                                           rel=1e-9, abs=0)
    mean, _ = monte_carlo.report(args, periods, converged, times, None, delvto, factuo)
    assert mean == pytest.approx(np.mean(periods[ok]), rel=1e-12)
    assert f"{int(np.sum(converged & ~np.isfinite(periods)))} samples had too few crossings" in capsys.readouterr().out
    # Samples the transient flagged as failed stay out even where a period
    # came out finite (as one from runaway voltages would: 11 ps).
    runaway = np.where(ok, periods, 11e-12)
    mean, _ = monte_carlo.report(args, runaway, ok, times, None, delvto, factuo)
    assert mean == pytest.approx(np.mean(periods[ok]), rel=1e-12)
    assert f"{int(np.sum(~ok))} samples failed to converge: left out of the statistics and the gradient" \
        in capsys.readouterr().out
    assert float(monte_carlo.mean_of(jnp.asarray(runaway), jnp.asarray(ok))) == pytest.approx(
        np.mean(periods[ok]), rel=1e-12)


def test_two_processes_give_the_one_process_periods(tmp_path):
    runs = {}
    # The second saves to a name without .npz: np.savez adds it, and the
    # report names the file written.
    for name, extra in (("one", []), ("two", ["--processes", "2"])):
        saved = tmp_path / f"{name}.npz"
        result = subprocess.run([sys.executable, str(EXAMPLES / "monte_carlo.py"), *SMALL, *extra, "--no-gradient",
                                 "--save", str(saved if name == "one" else saved.with_suffix("")),
                                 "--out", str(tmp_path / f"{name}.png")],
                                capture_output=True, text=True, timeout=900)
        assert result.returncode == 0, result.stdout + result.stderr
        assert f"samples written to {saved}\n" in result.stdout
        assert f", {3 * 2 * 3 * 6} steps\n" in result.stdout
        runs[name] = np.load(saved)["period"]
    # Each sample's own Newton iterations and solves: the samples sharing a
    # map change only how XLA rounds a mapped operation of another width.
    np.testing.assert_allclose(runs["two"], runs["one"], rtol=1e-12, atol=0)


def test_corner_grid_equals_rings_loaded_at_each_temperature():
    import corners

    celsius, supplies = [-40.0, 125.0], [1.6, 2.0]
    # Four estimated periods: the ring is slowest at -40 °C and 1.6 V.
    grid = corners.grid(3, celsius, supplies, periods=4, steps_per_stage=6)
    assert grid.shape == (2, 2) and np.all(np.isfinite(grid))
    assert np.all(grid[:, 0] > grid[:, 1])  # a higher supply makes the ring faster
    for i, j in np.ndindex(grid.shape):  # the ring at the corner's temperature and supply, one circuit
        expected = alone(monte_carlo.ring(3, temp=celsius[i]), supplies[j], periods=4)
        assert grid[i, j] == pytest.approx(expected, rel=1e-9, abs=0)  # approx's own abs=1e-12 is 1% of a period
    assert grid[0, 0] != grid[1, 0]  # the devices' temperatures reach the model


@pytest.mark.skipif(not monte_carlo.REAL_MOSFET.is_file(), reason="the real PSP 103 library is not present")
def test_psp_mismatch_reaches_its_instance_parameters():
    args = monte_carlo.parse(["--psp", "--stages", "3", "--samples", "2"])
    delvto, factuo = monte_carlo.draw(args)
    circuit, samples = monte_carlo.mismatch(args, delvto, factuo)
    system = System(circuit, samples=samples)
    (group,) = system.groups
    np.testing.assert_array_equal(group.params[..., group.model.param_index("DELVTO")], delvto)
    np.testing.assert_array_equal(group.params[..., group.model.param_index("FACTUO")], factuo)
    assert system.samples == 2 and system.size > 5  # PSP keeps internal nodes

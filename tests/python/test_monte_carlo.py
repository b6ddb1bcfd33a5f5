"""The Monte Carlo example: its arguments, its samples against separate runs
of the ring example, the gradient of the mean period against finite
differences, and the run split over two processes; on the packaged MOSFET
with few stages and samples."""

import pathlib
import subprocess
import sys

import numpy as np
import pytest

import jax
import jax.numpy as jnp

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
sys.path.insert(0, str(EXAMPLES))

import monte_carlo  # noqa: E402
import ring_oscillator  # noqa: E402
from circuit import param_rows, transient  # noqa: E402

SMALL = ["--stages", "3", "--samples", "4", "--periods", "3", "--steps-per-stage", "6"]


@pytest.mark.parametrize("argv, message", [
    (["--samples", "0"], "--samples must be at least 1"),
    (["--sigma-vt", "-0.01"], "must not be negative"),
    (["--sigma-u", "-1"], "must not be negative"),
    (["--stages", "4"], "must be odd and at least 3"),
    (["--stages", "1"], "must be odd and at least 3"),
    (["--samples", "5", "--cores", "2"], "5 samples cannot be split evenly over 2 shards"),
    (["--samples", "3", "--processes", "2"], "3 samples cannot be split evenly over 2 shards"),
    (["--samples", "6", "--processes", "2", "--per-handle", "2"], "a process's 3 samples must fill handles"),
    (["--processes", "3"], "--processes must be 1 or 2"),
    (["--per-handle", "0"], "--per-handle at least 1"),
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
    args = monte_carlo.parse(["--stages", "3", "--samples", "2", "--cores", "1"])
    shifts, factors = np.zeros((2, 6)), np.ones((2, 6))
    shifts[1, 3], factors[1, 3] = delvto, factuo
    with pytest.raises(ValueError, match=f"^{message};"):
        monte_carlo.sampled_ring(args, shifts, factors, widths)


def test_a_bad_command_exits_with_an_error_status():
    result = subprocess.run([sys.executable, str(EXAMPLES / "monte_carlo.py"), "--stages", "4"],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.strip() == "monte_carlo.py: error: --stages must be odd and at least 3, got 4"


def drawn_cards(shift, factor) -> list[dict]:
    """One sample's packaged-MOSFET cards in the ring's device order: stage
    s's NMOS takes draw column 2s, its PMOS column 2s + 1, each threshold
    shifted and gain scaled."""
    nmos, pmos, cards = ring_oscillator.NMOS, ring_oscillator.PMOS, []
    for s in range(len(shift) // 2):
        cards += [dict(nmos, vto=nmos["vto"] + shift[2 * s], kp=nmos["kp"] * factor[2 * s]),
                  dict(pmos, vto=pmos["vto"] + shift[2 * s + 1], kp=pmos["kp"] * factor[2 * s + 1])]
    return cards


def test_each_draw_reaches_the_device_it_names():
    # The rows, since a period cannot tell: the cards' n and p transistors are
    # equally strong, so a stage's n and p draws swapped mirror the ring and
    # leave its period as it was.
    args = monte_carlo.parse(SMALL + ["--cores", "1"])
    delvto, factuo = monte_carlo.draw(args)
    circuit = monte_carlo.sampled_ring(args, delvto, factuo)
    assert circuit.params.shape[:2] == (4, 6)
    for k in range(4):
        expected = param_rows(circuit.model, drawn_cards(delvto[k], factuo[k]))
        np.testing.assert_array_equal(circuit.params[k], expected)


def test_samples_equal_separate_runs_and_the_gradient_matches(tmp_path, capsys):
    out, saved = tmp_path / "mc.png", tmp_path / "mc.npz"
    periods, (mean, sigma), gradient = monte_carlo.main(
        SMALL + ["--cores", "1", "--per-handle", "2", "--sigma-vt", "0.03", "--save", str(saved), "--out", str(out)])
    text = capsys.readouterr().out
    assert out.stat().st_size > 1000 and f"plot written to {out}" in text.splitlines()[-1]
    data = np.load(saved)
    assert data["delvto"].shape == data["factuo"].shape == (4, 6) and data["period"].shape == (4,)
    np.testing.assert_array_equal(data["period"], periods)
    assert np.all(np.isfinite(periods)) and sigma > 0 and np.ptp(periods) > 1e-3 * mean

    # Each sample alone, as the ring example simulates one circuit (KLU, no
    # map): its devices' cards written out from the saved draws. Samples 0
    # and 3 were simulated in different handles, one after the other.
    vdd, step = 1.8, ring_oscillator.STAGE_DELAY / 6
    steps = int(3 * 2 * 3 * 6)
    for k in (0, 3):
        cards = drawn_cards(data["delvto"][k], data["factuo"][k])
        single = ring_oscillator.ring(ring_oscillator.PACKAGED_MOSFET, 3, {}, {}, params=cards)
        x0 = ring_oscillator.start(single, 3, vdd)
        single.keep_pivots(x0, [vdd], step)
        wave, _ = jax.jit(lambda x: transient(single, x, jnp.asarray([vdd]), step, steps,
                                              probes=[single.index("n0")]))(x0)
        expected = float(ring_oscillator.period(wave[:, 0], step, vdd / 2)[0])
        assert periods[k] == pytest.approx(expected, rel=1e-9, abs=0)

    through, fd = gradient
    assert np.all(np.sign(through) == np.sign(fd))
    np.testing.assert_allclose(through, fd, rtol=2e-2)
    assert "relative difference" in text


def test_two_processes_give_the_one_process_periods(tmp_path):
    runs = {}
    # Two handles one after the other in one process; a handle in each of two
    # processes. (Equal handle sizes: XLA may round a mapped loop of another
    # length differently.)
    # The second saves to a name without .npz: np.savez adds it, and the
    # report names the file written.
    for name, extra in (("one", ["--cores", "1", "--per-handle", "2"]), ("two", ["--processes", "2"])):
        saved = tmp_path / f"{name}.npz"
        result = subprocess.run([sys.executable, str(EXAMPLES / "monte_carlo.py"), *SMALL, *extra, "--no-gradient",
                                 "--save", str(saved if name == "one" else saved.with_suffix("")),
                                 "--out", str(tmp_path / f"{name}.png")],
                                capture_output=True, text=True, timeout=900)
        assert result.returncode == 0, result.stdout + result.stderr
        assert f"samples written to {saved}\n" in result.stdout
        assert f", {3 * 2 * 3 * 6} steps\n" in result.stdout
        runs[name] = np.load(saved)["period"]
    np.testing.assert_array_equal(runs["two"], runs["one"])


def test_corner_grid_equals_rings_loaded_at_each_temperature():
    import corners

    celsius, supplies = [-40.0, 125.0], [1.6, 2.0]
    grid = corners.grid(3, celsius, supplies, periods=3, steps_per_stage=6)
    assert grid.shape == (2, 2) and np.all(np.isfinite(grid))
    assert np.all(grid[:, 0] > grid[:, 1])  # a higher supply makes the ring faster
    step, steps = ring_oscillator.STAGE_DELAY / 6, int(3 * 2 * 3 * 6)
    for i, j in np.ndindex(grid.shape):  # the model loaded at the corner's temperature, one circuit
        single = ring_oscillator.ring(ring_oscillator.PACKAGED_MOSFET, 3, ring_oscillator.NMOS,
                                      ring_oscillator.PMOS, temperature=celsius[i] + 273.15)
        vdd = supplies[j]
        x0 = ring_oscillator.start(single, 3, vdd)
        single.keep_pivots(x0, [vdd], step)
        wave, _ = jax.jit(lambda x: transient(single, x, jnp.asarray([vdd]), step, steps,
                                              probes=[single.index("n0")]))(x0)
        expected = float(ring_oscillator.period(wave[:, 0], step, vdd / 2)[0])
        assert grid[i, j] == pytest.approx(expected, rel=1e-9, abs=0)  # approx's own abs=1e-12 is 1% of a period
    assert grid[0, 0] != grid[1, 0]  # the devices' temperatures reach the model


@pytest.mark.skipif(not monte_carlo.REAL_MOSFET.is_file(), reason="the real PSP 103 library is not present")
def test_psp_mismatch_reaches_its_instance_parameters():
    args = monte_carlo.parse(["--psp", "--stages", "3", "--samples", "2", "--cores", "1"])
    delvto, factuo = monte_carlo.draw(args)
    circuit = monte_carlo.sampled_ring(args, delvto, factuo)
    model = circuit.model
    np.testing.assert_array_equal(circuit.params[..., model.param_index("DELVTO")], delvto)
    np.testing.assert_array_equal(circuit.params[..., model.param_index("FACTUO")], factuo)
    assert circuit.samples == 2 and circuit.num_unknowns > 3  # PSP keeps internal nodes

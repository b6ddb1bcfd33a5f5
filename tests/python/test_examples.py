"""The circuit examples: corvel.circuit's assembly against a per-device
reference, derivatives through Newton and through a transient
against finite differences, and each example's command on a small size;
the operating-point example on the real library, or its clean exit without one."""

import pathlib
import sys

import numpy as np
import pytest

import jax
import jax.numpy as jnp

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
sys.path.insert(0, str(EXAMPLES))

import inverter  # noqa: E402
import operating_point  # noqa: E402
import ring_oscillator  # noqa: E402

import corvel.circuit as cc  # noqa: E402


def chain():
    """Two inverters in a row, some devices with series resistances (their
    internal nodes become unknowns), one with a source-driven bulk."""
    c = cc.Circuit(temp=26.85)
    c.voltage_source("vdd", "vdd", "0", dc=1.8)
    c.voltage_source("vin", "in", "0", dc=0.9)
    c.voltage_source("vb", "bias", "0", dc=-0.2)
    model = inverter.mosfet(c, False)
    for name, nodes, card in (("mn0", ("mid", "in", "0", "0"), dict(inverter.NMOS, rd=150.0)),
                              ("mp0", ("mid", "in", "vdd", "vdd"), inverter.PMOS),
                              ("mn1", ("out", "mid", "0", "bias"), inverter.NMOS),
                              ("mp1", ("out", "mid", "vdd", "vdd"), dict(inverter.PMOS, rs=80.0, rd=40.0))):
        c.device(name, model, nodes, card)
    return c


def reference_system(system, x, sources):
    """Per-device assembly from the dense rows of direct evaluation, by a
    plain loop, plus the voltage sources' stamps."""
    n = system.size
    i, q = np.zeros(n + 1), np.zeros(n + 1)
    G, C = np.zeros((n + 1, n + 1)), np.zeros((n + 1, n + 1))
    x_all = np.concatenate([x, [0.0]])
    for g in system.groups_for("tran"):
        mapping = np.asarray(g.batch.node_mapping)
        for d, name in enumerate(g.names):
            device = next(dev for dev in system.circuit.devices if dev.name == name)
            slots = g.slots[d]
            dense = g.model.evaluate(jnp.asarray(x_all[slots])[None], jnp.asarray(device.params)[None])
            currents, conductances, charges, capacitances = (np.asarray(a)[0] for a in dense[:4])
            own = mapping[d] == np.arange(g.model.num_nodes)
            for r in np.flatnonzero(own):
                i[slots[r]] += currents[r]
                q[slots[r]] += charges[r]
                for k in np.flatnonzero(own):
                    G[slots[r], slots[k]] += conductances[r, k]
                    C[slots[r], slots[k]] += capacitances[r, k]
    for k, e in enumerate(system.sources):
        p, m = (system.unknowns.index(node) if node != "0" else n for node in e.nodes)
        j = system.unknowns.index(f"{e.name}#branch")
        i[p] += x[j]
        i[m] -= x[j]
        i[j] += x_all[p] - x_all[m] - sources[k]
        G[p, j] += 1
        G[m, j] -= 1
        G[j, p] += 1
        G[j, m] -= 1
    return i[:n], q[:n], G[:n, :n], C[:n, :n]


def test_assembly_matches_per_device_reference():
    from corvel.circuit._mna import System

    c = chain()
    system = System(c)
    # The nodes, the sources' currents, then the internal nodes the devices keep.
    assert system.unknowns == ["vdd", "in", "bias", "mid", "out", "vdd#branch", "vin#branch", "vb#branch",
                               "mn0#di", "mp1#di", "mp1#si"]
    x = np.random.default_rng(1).uniform(-0.2, 1.8, system.size)
    params = system.default_params()
    sources = np.asarray(system.dc_values(params))
    ev = jax.jit(lambda x: system.evaluate(x, system.dc_values(params), system.lin(params), kind="tran"))(
        jnp.asarray(x))
    dense = []
    for values in (ev.conductances, ev.capacitances):
        matrix = np.zeros((system.size, system.size))
        np.add.at(matrix, (system.rows, system.cols), np.asarray(values))
        dense.append(matrix)
    for actual, expected in zip([ev.currents, ev.charges, *dense], reference_system(system, x, sources)):
        np.testing.assert_allclose(np.asarray(actual), expected, rtol=1e-13, atol=1e-22)
    # The residual's derivative with respect to the unknowns is the assembled matrix.
    jac = jax.jacfwd(lambda x: system.evaluate(x, system.dc_values(params), system.lin(params),
                                               kind="tran").currents)(jnp.asarray(x))
    np.testing.assert_allclose(np.asarray(jac), dense[0], rtol=1e-13, atol=1e-22)


def test_gain_is_the_derivative_of_the_transfer_curve():
    c = inverter.inverter(reltol=1e-10, vntol=1e-13)  # tolerances below the finite differences' steps
    vin, vout, gain = inverter.transfer_curve(c, 1.8, 19)
    assert vout[0] == pytest.approx(1.8, abs=1e-3) and vout[-1] == pytest.approx(0.0, abs=1e-3)
    assert np.all(np.diff(vout) <= 1e-12) and np.all(gain <= 1e-12) and gain.min() < -5
    # Central differences of separate operating points around two points of the curve.
    c.set_nodeset(out=0.9)
    for k in (8, 10):
        delta = 1e-5
        outs = [float(cc.op(c, {"vdd": 1.8, "vin": v})["v(out)"]) for v in (vin[k] - delta, vin[k] + delta)]
        assert gain[k] == pytest.approx((outs[1] - outs[0]) / (2 * delta), rel=1e-4)


@pytest.mark.parametrize("solver", ["dense", "klu"])
def test_period_sensitivity_matches_finite_differences(solver):
    c = ring_oscillator.ring(3)
    run = ring_oscillator.simulate(c, 1.5e-12, 200, solver=solver)
    period, sensitivity, (_, iterations, crossings) = run(jnp.asarray(1.8))
    assert int(crossings) >= 3 and 200 <= int(iterations) < 50 * 200
    assert 3e-11 < float(period) < 2e-10
    higher, lower = (float(run(jnp.asarray(v))[0]) for v in (1.801, 1.799))
    assert float(sensitivity) == pytest.approx((higher - lower) / 0.002, rel=1e-2)
    assert float(sensitivity) < 0  # a higher supply makes the ring faster


def test_period_sensitivity_hardly_depends_on_the_simulated_length():
    # The crossing times' interpolation error moves with the parameter (the
    # samples fall elsewhere in the cycle): with straight lines between
    # samples d(period)/d(VDD) came out 27% and 17% below the finite
    # difference over ±0.02 V at 3 and 8 simulated periods.
    c = ring_oscillator.ring(11)
    step = ring_oscillator.STAGE_DELAY / 8
    runs = [ring_oscillator.simulate(c, step, periods * 2 * 11 * 8) for periods in (3, 8)]
    higher, lower = (float(runs[1](jnp.asarray(v))[0]) for v in (1.82, 1.78))
    wide = (higher - lower) / 0.04
    for run in runs:
        assert float(run(jnp.asarray(1.8))[1]) == pytest.approx(wide, rel=0.05)


def rising_crossings(t, v, level):
    above = v >= level
    k = np.flatnonzero(~above[:-1] & above[1:])
    return t[k] + (level - v[k]) * (t[k + 1] - t[k]) / (v[k + 1] - v[k])


def test_adaptive_ring_period_matches_a_tight_reference_in_fewer_steps():
    """Step control at SPICE's default tolerances against a trapezoidal run
    at a fifteenth of the step under reltol 1e-6: the period to 0.1%, in
    fewer points than the example's fixed-step run (8 backward-Euler steps
    per stage delay). The charges' truncation error allows steps longer
    than a stage here (chgtol dominates for these small devices, as in
    SPICE), so the accuracy is the trapezoidal rule's at tmax = tstep."""
    stages, periods, vdd = 5, 3, 1.8
    stage = ring_oscillator.STAGE_DELAY
    tstop = periods * 2 * stages * stage
    fixed_steps = periods * 2 * stages * 8

    def period(r):
        t, v = np.asarray(r["time"]), np.asarray(r["v(n0)"])
        crossings = rising_crossings(t, v, vdd / 2)
        assert len(crossings) >= 3
        return np.mean(np.diff(crossings[1:])), len(t)

    reference, _ = period(cc.tran(ring_oscillator.ring(stages, reltol=1e-6), stage / 112.5, tstop, uic=True))
    # 0.084% and 231 points against 240 when written; backward Euler at
    # the same tstep is 0.47% off, Gear-2 0.42%.
    adaptive, points = period(cc.tran(ring_oscillator.ring(stages), stage / 7.5, tstop, uic=True))
    assert adaptive == pytest.approx(reference, rel=1e-3)
    assert points < fixed_steps


@pytest.mark.parametrize("solver", ["dense", "klu"])
def test_reverse_mode_through_a_transient_matches_finite_differences(solver):
    # jax.grad runs the solves transposed (KLU's transpose solve when sparse).
    c = ring_oscillator.ring(3)
    weights = jnp.asarray([1.0, -2.0, 0.5])

    @jax.jit
    def loss(vdd):
        r = ring_oscillator.transient(c, 2e-12, 12, {"vdd": vdd}, solver=solver)
        xs = jnp.stack([r[f"v(n{k})"] for k in range(3)], axis=1)
        return jnp.sum(xs[-4:] @ weights)

    grad = float(jax.grad(loss)(jnp.asarray(1.8)))
    fd = (float(loss(jnp.asarray(1.8 + 1e-5))) - float(loss(jnp.asarray(1.8 - 1e-5)))) / 2e-5
    assert grad == pytest.approx(fd, rel=1e-4) and abs(grad) > 1e-3


def test_even_stage_count_is_refused():
    with pytest.raises(ValueError, match="odd number"):
        ring_oscillator.ring(4)


@pytest.mark.parametrize("example, argv, expected", [
    (inverter, ["--points", "11"], "peak gain"),
    (ring_oscillator, ["--stages", "3", "--periods", "3"], "d(period)/d(VDD)"),
])
def test_example_commands_write_a_plot(tmp_path, capsys, example, argv, expected):
    pytest.importorskip("matplotlib")
    out = tmp_path / "plot.png"
    example.main(argv + ["--out", str(out)])
    assert expected in capsys.readouterr().out
    assert out.stat().st_size > 1000


@pytest.mark.skipif(not inverter.REAL_MOSFET.is_file(), reason="the real PSP 103 library is not present")
def test_inverter_on_the_real_library():
    c = inverter.inverter(psp=True, vdd=1.2)
    # uncollapsed internal nodes of both transistors
    assert {"mn", "mp"} <= {name.split("#")[0][2:] for name in cc.op(c) if "#" in name}
    vin, vout, gain = inverter.transfer_curve(c, 1.2, 13)
    assert vout[0] == pytest.approx(1.2, abs=1e-3) and vout[-1] == pytest.approx(0.0, abs=1e-3)
    assert np.all(np.isfinite(gain)) and gain.min() < -1  # an amplifier around the switching point


def test_operating_point_example_without_a_model(tmp_path, capsys):
    # A library that does not exist: the example says what it needs and returns.
    operating_point.main(["--psp", str(tmp_path / "none.osdi")])
    assert "needs a model with operating-point variables" in capsys.readouterr().out


@pytest.mark.skipif(not operating_point.REAL_MOSFET.is_file(), reason="the real PSP 103 library is not present")
def test_operating_point_example_on_the_real_library(tmp_path, capsys):
    model = operating_point.find_model(None)
    assert model is not None and pathlib.Path(model.path) == operating_point.REAL_MOSFET
    width, vg, names, opvars, plain = operating_point.sweep(model, 1.0, np.linspace(0.0, 1.2, 5))
    assert [n.lower() for n in names] == ["ids", "gm", "gds", "vth"]
    ids, gm, gds = opvars[:, 0], opvars[:, 1], opvars[:, 2]
    np.testing.assert_allclose(ids, plain, rtol=1e-3, atol=1e-12)
    # Per width the drain current and gm grow with the gate voltage, and the
    # current scales about with the width.
    by_width = ids.reshape(3, 5)
    assert np.all(np.diff(by_width, axis=1) > 0) and np.all(gm.reshape(3, 5)[:, 1:] > 0)
    np.testing.assert_allclose(by_width[2, -1] / by_width[0, -1], 4.0, rtol=0.1)
    assert np.all(gds > 0)
    out = tmp_path / "operating_point.png"
    operating_point.main(["--points", "3", "--out", str(out)])
    printed = capsys.readouterr().out
    assert "I(d) plain" in printed and printed.splitlines()[-1] == f"plot written to {out}"
    assert out.stat().st_size > 1000

"""The circuit examples: the shared stamping code against a per-device
reference assembly, derivatives through Newton and through a transient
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

import circuit as cir  # noqa: E402
import inverter  # noqa: E402
import operating_point  # noqa: E402
import ring_oscillator  # noqa: E402

import corvel.circuit as cc  # noqa: E402


def chain(sparse_threshold):
    """Two inverters in a row, some devices with series resistances (their
    internal nodes become unknowns), one with a source-driven bulk."""
    nmos_r = dict(inverter.NMOS, rd=150.0)
    pmos_r = dict(inverter.PMOS, rs=80.0, rd=40.0)
    terminals = [("mid", "in", "0", "0"), ("mid", "in", "vdd", "vdd"),
                 ("out", "mid", "0", "bias"), ("out", "mid", "vdd", "vdd")]
    cards = [nmos_r, inverter.PMOS, inverter.NMOS, pmos_r]
    return cir.Circuit(cir.PACKAGED_MOSFET, terminals, cards, sources=["vdd", "in", "bias"],
                       sparse_threshold=sparse_threshold)


def reference_system(c, x, u):
    """Per-device assembly from the dense rows of direct evaluation, by a plain loop."""
    n = c.model.num_nodes
    volts_all = np.concatenate([x, u, [0.0]])
    volts = volts_all[c.slots]
    dense = c.model.evaluate(jnp.asarray(volts), jnp.asarray(c.params))
    currents, conductances, charges, capacitances = (np.asarray(a) for a in dense[:4])
    nu = c.num_unknowns
    i, q = np.zeros(nu + 10), np.zeros(nu + 10)
    G, C = np.zeros((nu + 10, nu + 10)), np.zeros((nu + 10, nu + 10))
    for d in range(c.devices):
        for r in range(n):
            if not c.own_row[d, r]:
                continue
            i[c.slots[d, r]] += currents[d, r]
            q[c.slots[d, r]] += charges[d, r]
            for k in range(n):
                if c.own_row[d, k]:
                    G[c.slots[d, r], c.slots[d, k]] += conductances[d, r, k]
                    C[c.slots[d, r], c.slots[d, k]] += capacitances[d, r, k]
    return i[:nu], q[:nu], G[:nu, :nu], C[:nu, :nu]


@pytest.mark.parametrize("sparse_threshold", [10_000, 0], ids=["dense", "sparse"])
def test_assembly_matches_per_device_reference(sparse_threshold):
    c = chain(sparse_threshold)
    # mid, out, then the internal nodes di of device 0, di and si of device 3
    assert c.unknowns == ["mid", "out", "0.di", "3.di", "3.si"]
    assert c.sparse == (sparse_threshold == 0)
    x = np.array([0.7, 1.1, 0.68, 1.15, 1.75])
    u = np.array([1.8, 0.9, -0.2])
    system = jax.jit(c.evaluate)(jnp.asarray(x), jnp.asarray(u))
    dense = [np.asarray(m.todense() if c.sparse else m) for m in (system.conductances, system.capacitances)]
    for actual, expected in zip([system.currents, system.charges, *dense], reference_system(c, x, u)):
        np.testing.assert_allclose(np.asarray(actual), expected, rtol=1e-13, atol=1e-22)
    # Derivatives with respect to the sources (bulk bias, supply) agree with
    # finite differences of the residual.
    jac_u = jax.jacfwd(lambda u: c.evaluate(jnp.asarray(x), u).currents)(jnp.asarray(u))
    for k in range(3):
        du = np.zeros(3)
        du[k] = 1e-6
        fd = (reference_system(c, x, u + du)[0] - reference_system(c, x, u - du)[0]) / 2e-6
        np.testing.assert_allclose(np.asarray(jac_u[:, k]), fd, rtol=1e-5, atol=1e-9)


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


def test_kept_pivots_and_the_closing_solve():
    """A matrix whose diagonal is weak (zeros, as on PSP's NQS rows): the
    default kept factorisation pivots on the diagonal, and KLU refuses it;
    keep_pivots on the matrix itself makes every refactorised solve exact,
    and the closing solve's value and tangent agree with a fresh solve."""
    from corvel.jax import SystemPattern

    rows = np.array([0, 0, 1, 1, 1, 2, 2])
    cols = np.array([0, 1, 0, 1, 2, 1, 2])
    values = jnp.asarray([0.0, 2.0, 3.0, 0.0, 1.0, 1.0, 4.0])  # zero diagonal in rows 0 and 1
    pattern = SystemPattern(3, 0, rows, cols, np.array([0, 2, 5, 7]), np.array([0, 3, 6]))
    dense = np.zeros((3, 3))
    dense[rows, cols] = values
    b = jnp.asarray([1.0, 2.0, 3.0])
    expected = np.linalg.solve(dense, b)

    solver = cir.KluSolver(pattern)
    with pytest.raises(Exception, match="singular"):  # KLU refuses a zero pivot
        solver.refactor_solve(values, b)
    solver.keep_pivots(values)
    np.testing.assert_allclose(solver.refactor_solve(values, b), expected, rtol=1e-13)
    np.testing.assert_allclose(jax.jit(solver.refactor_solve)(1.5 * values, b), expected / 1.5, rtol=1e-13)

    value, tangent = jax.jvp(lambda r: solver.closing_solve(values, r), (b,), (jnp.ones(3),))
    np.testing.assert_allclose(value, expected, rtol=1e-13)
    np.testing.assert_allclose(tangent, np.linalg.solve(dense, np.ones(3)), rtol=1e-13)
    cotangent = jax.grad(lambda r: solver.closing_solve(values, r) @ jnp.arange(3.0))(b)
    np.testing.assert_allclose(cotangent, np.linalg.solve(dense.T, np.arange(3.0)), rtol=1e-13)
    # last=True: the tangent reads the kept factorisation as this very
    # solve refactorised it (values × 1.5), not as an earlier one left it:
    # each pass starts from the kept factorisation refactorised with other values.
    for last in (False, True):
        closing = jax.jit(lambda r: solver.closing_solve(1.5 * values, r, last=last))
        np.testing.assert_allclose(solver.refactor_solve(3.0 * values, b), expected / 3.0, rtol=1e-13)
        value, tangent = jax.jvp(closing, (b,), (jnp.ones(3),))
        np.testing.assert_allclose(value, expected / 1.5, rtol=1e-13)
        np.testing.assert_allclose(tangent, np.linalg.solve(1.5 * dense, np.ones(3)), rtol=1e-13)
        cotangent = jax.grad(lambda r: closing(r) @ jnp.arange(3.0))(b)
        np.testing.assert_allclose(cotangent, np.linalg.solve(1.5 * dense.T, np.arange(3.0)), rtol=1e-13)

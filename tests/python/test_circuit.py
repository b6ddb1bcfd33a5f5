"""corvel.circuit: elements, operating points, sweeps and transients
against closed forms, derivatives against finite differences, and the
refusals of circuits that cannot be simulated."""

import math
import pathlib

import numpy as np
import pytest
import scipy.optimize

import jax
import jax.numpy as jnp

import corvel
import corvel.circuit as cc

DIODE = pathlib.Path(corvel.__file__).parent / "models" / "diode.osdi"
VT = 1.380649e-23 * 300.15 / 1.602176634e-19   # thermal voltage at SPICE's 27 °C


def diode_circuit(v=5.0, r=1e3):
    c = cc.Circuit("diode")
    c.voltage_source("v1", "in", "0", dc=v)
    c.resistor("r1", "in", "out", r)
    c.device("d1", DIODE, ["out", "0"], {"is": 1e-14, "n": 1.0})
    return c


def diode_voltage(v, r):
    return scipy.optimize.brentq(lambda vd: vd + r * 1e-14 * math.expm1(vd / VT) - v, 0.0, v)


def test_diode_operating_point_sweep_and_derivatives():
    c = diode_circuit()
    r = cc.op(c)
    vd = diode_voltage(5.0, 1e3)
    assert r["v(out)"] == pytest.approx(vd, abs=1e-9)
    # SPICE's sign: the source delivers the current, so its current is negative.
    assert r["i(v1)"] == pytest.approx(-(5.0 - vd) / 1e3, rel=1e-9)
    assert r["v(in,out)"] == pytest.approx(5.0 - vd, abs=1e-9)

    sweep = cc.dc(c, "v1", jnp.linspace(0.5, 5.0, 10))
    expected = [diode_voltage(v, 1e3) for v in np.linspace(0.5, 5.0, 10)]
    np.testing.assert_allclose(sweep["v(out)"], expected, atol=1e-9)
    np.testing.assert_allclose(sweep["sweep"], np.linspace(0.5, 5.0, 10))

    nested = cc.dc(c, "v1", jnp.asarray([1.0, 2.0]), source2="r1", values2=jnp.asarray([1e3, 2e3]))
    assert nested["v(out)"].shape == (2, 2)
    assert nested["v(out)"][1, 0] == pytest.approx(diode_voltage(1.0, 2e3), abs=1e-9)

    def vout(v, res):
        return cc.op(c, {"v1": v, "r1": res})["v(out)"]

    for argnum, at, step in ((0, 5.0, 1e-4), (1, 1e3, 1e-2)):
        args = [5.0, 1e3]
        plus, minus = list(args), list(args)
        plus[argnum] += step
        minus[argnum] -= step
        fd = (vout(*plus) - vout(*minus)) / (2 * step)
        assert jax.grad(vout, argnums=argnum)(*args) == pytest.approx(fd, rel=1e-5)
        assert jax.jacfwd(vout, argnums=argnum)(*args) == pytest.approx(fd, rel=1e-5)
    # vmap over parameters: one program for every value.
    many = jax.vmap(lambda v: cc.op(c, {"v1": v})["v(out)"])(jnp.asarray([1.0, 3.0]))
    np.testing.assert_allclose(many, [diode_voltage(1.0, 1e3), diode_voltage(3.0, 1e3)], atol=1e-9)



@pytest.mark.parametrize("analysis", [
    lambda c, v: cc.op(c, {"v1": v})["v(out)"],
    lambda c, v: cc.ac(c, "dec", 1, 1e3, 1e4, {"v1": v})["v(out)"][0].real,
    lambda c, v: cc.noise(c, "out", "v1", "dec", 1, 1e3, 1e4, {"v1": v})["onoise_spectrum"][0],
], ids=["op", "ac", "noise"])
def test_first_analysis_under_jit_leaves_nothing_traced_behind(analysis):
    # The compiled system and each analysis' program are cached on the
    # circuit; built inside a trace, they must not keep its tracers.
    c = cc.Circuit()
    c.voltage_source("v1", "in", "0", dc=2.0, ac=1.0)
    c.resistor("r1", "in", "out", 1e3)
    c.device("d1", DIODE, ["out", "0"], {"is": 1e-14})
    inside = jax.jit(lambda v: analysis(c, v))(2.0)
    assert float(analysis(c, 2.0)) == pytest.approx(float(inside), rel=1e-12)

def test_linear_elements_at_dc():
    """Every linear element in one circuit, each node's voltage by hand."""
    c = cc.Circuit()
    c.voltage_source("v1", "a", "0", dc=2.0)
    c.resistor("r1", "a", "b", 1e3)
    c.resistor("r2", "b", "0", 1e3)                 # b = 1 V
    c.vcvs("e1", "c", "0", "b", "0", 3.0)            # c = 3 V
    c.resistor("r3", "c", "0", 3e3)                   # 1 mA out of e1
    c.vccs("g1", "0", "d", "b", "0", 1e-3)           # 1 mA into d
    c.resistor("r4", "d", "0", 2e3)
    c.inductor("l1", "d", "e", 1e-3)                  # short at DC
    c.resistor("r5", "e", "0", 1e9)
    c.cccs("f1", "0", "f", "v1", 2.0)                # 2·i(v1) into f
    c.resistor("r6", "f", "0", 1e3)
    c.ccvs("h1", "g", "0", "v1", 1e3)                # g = 1e3·i(v1)
    c.resistor("r7", "g", "0", 1e3)
    c.current_source("i1", "0", "h", 1e-3)           # pushes 1 mA into h
    c.resistor("r8", "h", "0", 500.0)
    r = cc.op(c)
    i_v1 = -1e-3
    v_d = 1e-3 * (2e3 * 1e9 / (2e3 + 1e9))        # r4 in parallel with r5 through l1
    expected = {"v(b)": 1.0, "v(c)": 3.0, "v(d)": v_d, "v(e)": v_d,
                "v(f)": 2.0 * i_v1 * 1e3, "v(g)": 1e3 * i_v1, "v(h)": 0.5, "i(v1)": i_v1,
                "i(e1)": -1e-3, "i(l1)": v_d / 1e9}
    for name, value in expected.items():
        assert r[name] == pytest.approx(value, rel=1e-9, abs=1e-15), name


@pytest.mark.parametrize("build, message", [
    (lambda c: c.resistor("r9", "a", "lonely", 1e3), "'lonely' is connected to only one"),
    (lambda c: c.voltage_source("v2", "a", "0", dc=1.0), "v2 closes a loop of voltage sources"),
    (lambda c: c.resistor("r9", "a", "0", float("nan")), "must be finite"),
    (lambda c: c.capacitor("c9", "a", "0", "1p"), "must be a number"),
    (lambda c: c.cccs("f9", "a", "0", "r1", 1.0), "controlling source 'r1'"),
    (lambda c: c.resistor("R1", "a", "0", 1.0), "'R1' is defined twice"),
    (lambda c: c.device("d9", DIODE, ["a"]), "2 terminals"),
    (lambda c: c.device("d9", DIODE, ["a", "0"], {"nosuch": 1.0}), "nosuch"),
])
def test_bad_circuits_are_refused_naming_the_element(build, message):
    c = cc.Circuit()
    c.voltage_source("v1", "a", "0", dc=1.0)
    c.resistor("r1", "a", "0", 1e3)
    with pytest.raises(cc.CircuitError, match=message):
        build(c)
        cc.op(c)


@pytest.mark.parametrize("name, column", [
    ("v(m1#GP)", 1), ("v(m1#gp)", 1), ("V(M1#Gp)", 1), ("v(OUT)", 0), ("i(Vdd)", 2), ("v(out,m1#GP)", None)])
def test_vectors_are_found_whatever_the_case_of_either_name(name, column):
    # Internal nodes keep the model's spelling (PSP's capitals), node and source names are lower case.
    from corvel.circuit._results import Result
    x = jnp.asarray([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    r = Result("tran", ("out", "m1#GP", "vdd#branch"), x, "time", jnp.asarray([0.0, 1.0]))
    expected = x[:, 0] - x[:, 1] if column is None else x[:, column]
    np.testing.assert_array_equal(r[name], expected)
    vectors = r.to_numpy()
    assert list(vectors) == list(r) == ["time", "v(out)", "v(m1#GP)", "i(vdd)"]
    for key in r:
        np.testing.assert_array_equal(r[key], vectors[key])


@pytest.mark.parametrize("analysis, run", [
    ("op", lambda c: cc.op(c, solver="klu")),
    ("dc", lambda c: cc.dc(c, "i1", jnp.asarray([1e-3, 2e-3]), solver="klu")),
    ("tran", lambda c: cc.tran(c, 1e-9, 1e-8, solver="klu")),
])
def test_a_singular_matrix_is_a_circuit_error_naming_the_analysis(analysis, run):
    # A VCCS that cancels the resistor's conductance exactly: KLU stops inside
    # the compiled analysis, which must not reach the caller as JAX's error.
    c = cc.Circuit()
    c.current_source("i1", "0", "a", dc=1e-3)
    c.resistor("r1", "a", "0", 1e3)
    c.vccs("g1", "a", "0", "a", "0", -1e-3)
    with pytest.raises(cc.CircuitError, match=f"^{analysis}: the circuit's matrix is singular"):
        run(c)


def test_bad_requests_and_failures_are_errors_not_nans():
    c = diode_circuit()
    r = cc.op(c)
    for name, message in (("v(nowhere)", "no node or branch named 'nowhere'"),
                          ("i(r1)", "'r1' has no branch current"), ("x(out)", "no vector named")):
        with pytest.raises(cc.CircuitError, match=message):
            r[name]
    with pytest.raises(cc.CircuitError, match="no element 'r9'"):
        cc.op(c, {"r9": 1.0})
    with pytest.raises(cc.CircuitError, match="not finite"):
        cc.op(c, {"r1": float("inf")})
    # A node reached only through capacitors floats at DC: refused before solving.
    f = cc.Circuit()
    f.voltage_source("v1", "a", "0", dc=1.0)
    f.capacitor("c1", "a", "b", 1e-12)
    f.capacitor("c2", "b", "0", 1e-12)
    with pytest.raises(cc.CircuitError, match="node 'b' has no DC path to ground"):
        cc.op(f)
    # A circuit with no solution: 1 A pushed into a reverse-biased diode,
    # which passes at most its saturation current. Newton, gmin and source
    # stepping all fail, and the error names the node; under jit the same
    # failure is a NaN with its flag, never a number.
    s = cc.Circuit()
    s.current_source("i1", "0", "a", 1.0)
    s.device("d1", DIODE, ["0", "a"])
    with pytest.raises(cc.CircuitError, match="no convergence.*worst unknowns: a "):
        cc.op(s)
    out = jax.jit(lambda i: cc.op(s, {"i1": i}))(1.0)
    assert not bool(out.converged) and math.isnan(float(out["v(a)"]))
    # The same in time: once the current passes what the diode (without
    # capacitance) can carry, no step is small enough.
    t = cc.Circuit()
    t.current_source("i1", "0", "a", waveform=cc.Pwl((0.0, 1e-6, 2e-6), (0.0, 0.0, 1.0)))
    t.device("d1", DIODE, ["0", "a"], {"cj0": 0.0})
    with pytest.raises(cc.CircuitError, match=r"timestep too small after t = 1e-06 s"):
        cc.tran(t, 1e-8, 3e-6)


def rc_step(t, t0, tau, v=1.0):
    return np.where(t > t0, v * (1 - np.exp(-(t - t0) / tau)), 0.0)


@pytest.mark.parametrize("method", ["trap", "gear", "euler"])
def test_rc_transient_follows_the_closed_form(method):
    c = cc.Circuit()
    c.voltage_source("v1", "in", "0", waveform=cc.Pulse(0, 1, 1e-6, 1e-9, 1e-9, 1.0))
    c.resistor("r1", "in", "out", 1e3)
    c.capacitor("c1", "out", "0", 1e-9)
    r = cc.tran(c, 1e-7, 6e-6, method=method)
    t, v = np.asarray(r["time"]), np.asarray(r["v(out)"])
    assert t[0] == 0.0 and t[-1] == pytest.approx(6e-6)
    # The pulse's corners are time points.
    assert np.min(np.abs(t - 1e-6)) < 1e-15 and np.min(np.abs(t - (1e-6 + 1e-9))) < 1e-15
    # Within reltol of the one-volt swing (the ramp of 1 ns shifts the exponential by 0.5 ns).
    # Backward Euler is first order: its truncation-error control lets more through.
    tolerance = 2e-2 if method == "euler" else 2e-3
    np.testing.assert_allclose(v, rc_step(t, 1e-6 + 0.5e-9, 1e-6), atol=tolerance)
    # Far fewer points than a fixed step of the same accuracy needs.
    assert len(t) < 400


def test_a_transient_is_run_again_with_a_pivot_search_where_kept_pivots_fail(monkeypatch):
    # The steps' solves keep one pivot order; a run they fail in (here: every
    # solve NaN) must come back right, not as a failure or a wrong waveform.
    import corvel.circuit._tran as tran_module
    monkeypatch.setattr(tran_module, "stepping_solve",
                        lambda *args: lambda values, rhs: jnp.full_like(rhs, jnp.nan))
    c = cc.Circuit()
    c.voltage_source("v1", "in", "0", waveform=cc.Pulse(0, 1, 1e-6, 1e-9, 1e-9, 1.0))
    c.resistor("r1", "in", "out", 1e3)
    c.capacitor("c1", "out", "0", 1e-9)
    r = cc.tran(c, 1e-7, 6e-6)
    t = np.asarray(r["time"])
    np.testing.assert_allclose(r["v(out)"], rc_step(t, 1e-6 + 0.5e-9, 1e-6), atol=2e-3)


def test_transient_derivatives_match_finite_differences():
    def circuit(**options):
        c = cc.Circuit(**options)
        c.voltage_source("v1", "in", "0", waveform=cc.Sin(0.0, 1.0, 1e6))
        c.resistor("r1", "in", "out", 1e3)
        c.capacitor("c1", "out", "0", 1e-10)
        c.device("d1", DIODE, ["out", "0"])
        return c

    fixed, adaptive = circuit(), circuit(reltol=1e-5)
    times = jnp.asarray([0.4e-6, 1.3e-6])

    def at(c, **options):
        return lambda r, cap: cc.tran(c, 1e-8, 2e-6, {"r1": r, "c1": cap}, times=times, **options)["v(out)"]

    on_grid, controlled = at(fixed, step=2e-9), at(adaptive)
    args = [1e3, 1e-10]
    for argnum, step in ((0, 1e-1), (1, 1e-14)):
        plus, minus = list(args), list(args)
        plus[argnum] += step
        minus[argnum] -= step
        # On a fixed grid the derivative is that of the discretised
        # equations, which differences reproduce to their own rounding.
        fd = (on_grid(*plus) - on_grid(*minus)) / (2 * step)
        np.testing.assert_allclose(jax.jacrev(on_grid, argnums=argnum)(*args), fd, rtol=1e-5)
        np.testing.assert_allclose(jax.jacfwd(on_grid, argnums=argnum)(*args), fd, rtol=1e-5)
        # With step control the grid moves with the parameters (differences
        # of it are noise); its derivative is still the waveform's, to the
        # integration's accuracy.
        np.testing.assert_allclose(jax.jacrev(controlled, argnums=argnum)(*args), fd, rtol=1e-2)
        np.testing.assert_allclose(jax.jacfwd(controlled, argnums=argnum)(*args), fd, rtol=1e-2)


@pytest.mark.parametrize("waveform, times, values", [
    (cc.Pulse(0, 2, 1e-9, 1e-9, 2e-9, 3e-9, 10e-9), [0, 1.5e-9, 3e-9, 6e-9, 7e-9, 11.5e-9, 12.5e-9],
     [0, 1, 2, 1, 0, 1, 2]),
    (cc.Pulse(1, 0, 0, 1e-9, 1e-9), [0.5e-9, 1.5e-9, 5e-9], [0.5, 0.5, 1.0]),   # five values: pw = 0
    (cc.Sin(1, 2, 1e6, 1e-6, 0, 90), [0, 1e-6 + 0.25e-6], [3, 1]),
    (cc.Exp(0, 1, 1e-9, 1e-9, 3e-9, 2e-9), [0, 2e-9, 5e-9],
     [0, 1 - math.exp(-1), (1 - math.exp(-4)) - (1 - math.exp(-1))]),
    (cc.Pwl((0, 1e-9, 2e-9), (0, 1, -1), r=0), [0.5e-9, 1.5e-9, 2.5e-9, 5e-9], [0.5, 0, 0.5, 1]),
])
def test_waveforms_as_spice_defines_them(waveform, times, values):
    w = waveform.resolve(1e-10, 20e-9)
    np.testing.assert_allclose([float(w.value(t)) for t in times], values, atol=1e-12)


def test_device_parameter_derivatives_through_op_and_tran():
    """A device parameter named in params ("d1.is") carries the derivative
    of an operating point and of a transient; its value must be the device's own."""
    def circuit(is_=1e-14, cj0=1e-10, sine=False):
        c = cc.Circuit()
        c.voltage_source("v1", "in", "0", dc=5.0, waveform=cc.Sin(0, 1, 1e6) if sine else None)
        c.resistor("r1", "in", "out", 1e3)
        c.device("d1", DIODE, ["out", "0"], {"is": is_, "cj0": cj0})
        return c

    def vout(c, params=None):
        return cc.op(c, params)["v(out)"]

    def late(c, params=None):
        return cc.tran(c, 1e-8, 1e-6, params, step=1e-8, times=jnp.asarray([0.5e-6]))["v(out)"][0]

    for measure, key, value, sine in ((vout, "d1.is", 1e-14, False), (late, "d1.cj0", 1e-10, True)):
        name = key.split(".")[1]
        c = circuit(sine=sine)
        fd = (measure(circuit(sine=sine, **{name + ("_" if name == "is" else ""): value * 1.001}))
              - measure(circuit(sine=sine, **{name + ("_" if name == "is" else ""): value * 0.999}))) / (0.002 * value)
        assert jax.grad(lambda p: measure(c, {key: p}))(value) == pytest.approx(fd, rel=1e-4)
        assert jax.jacfwd(lambda p: measure(c, {key: p}))(value) == pytest.approx(fd, rel=1e-4)
    with pytest.raises(cc.CircuitError, match="differs from the device's own value"):
        cc.op(circuit(), {"d1.is": 2e-14})
    with pytest.raises(cc.CircuitError, match="no element or device 'd9'"):
        cc.op(circuit(), {"d9.is": 1e-14})


def test_initial_conditions_and_the_plot_helper():
    """.ic holds a node through the transient's operating point (then it
    decays freely); uic starts inductors at their own currents; the plot
    draws exactly the result's vectors."""
    c = cc.Circuit()
    c.voltage_source("v1", "in", "0", dc=0.0)
    c.resistor("r1", "in", "out", 1e3)
    c.capacitor("c1", "out", "0", 1e-9)
    c.set_ic(out=1.0)
    r = cc.tran(c, 1e-7, 3e-6, times=jnp.asarray([0.0, 1e-6, 2e-6]))
    np.testing.assert_allclose(r["v(out)"], np.exp(-np.asarray([0.0, 1.0, 2.0])), atol=2e-3)

    lc = cc.Circuit()
    lc.inductor("l1", "a", "0", 1e-6, ic=1e-3)
    lc.capacitor("c1", "a", "0", 1e-9)
    lc.resistor("r1", "a", "0", 1e6)
    w = cc.tran(lc, 1e-9, 200e-9, uic=True, times=jnp.asarray([1e-12, math.pi / 2 * math.sqrt(1e-15)]))
    # The current starts at its ic and has turned into voltage a quarter period later.
    assert float(w["i(l1)"][0]) == pytest.approx(1e-3, rel=1e-3)
    assert abs(float(w["v(a)"][1])) == pytest.approx(1e-3 * math.sqrt(1e-6 / 1e-9), rel=2e-2)

    import matplotlib
    matplotlib.use("Agg")
    full = cc.tran(c, 1e-7, 3e-6)
    ax = cc.plot(full, "v(out)", "v(in)")
    np.testing.assert_array_equal(ax.lines[0].get_xdata(), np.asarray(full["time"]))
    np.testing.assert_array_equal(ax.lines[0].get_ydata(), np.asarray(full["v(out)"]))
    with pytest.raises(cc.CircuitError, match="no scale"):
        cc.plot(cc.op(c))

"""corvel.circuit samples: operating points and transients of K samples
against the same circuits solved one at a time."""

import pathlib

import numpy as np
import pytest

import jax

import corvel
import corvel.circuit as cc

DIODE = pathlib.Path(corvel.__file__).parent / "models" / "diode.osdi"


def diode_rc(r=1e3, saturation=1e-14, temp=27.0):
    c = cc.Circuit("diode rc", temp=temp)
    c.voltage_source("v1", "in", "0", waveform=cc.Pulse(0.0, 2.0, 0.0, 1e-9, 1e-9, 5e-9, 20e-9))
    c.resistor("r1", "in", "out", r)
    c.capacitor("c1", "out", "0", 1e-12)
    c.device("d1", DIODE, ["out", "0"], {"is": saturation, "n": 1.0})
    return c


@pytest.mark.parametrize("samples, alone", [
    # Device parameters only: nothing in params is mapped.
    (cc.Samples(2, devices={"d1": {"is": [1e-14, 1e-12]}}), [{"saturation": 1e-14}, {"saturation": 1e-12}]),
    # Element values, with a sample of another temperature.
    (cc.Samples(2, elements={"r1": [1e3, 3e3]}, temperature=[27.0, 80.0]), [{"r": 1e3}, {"r": 3e3, "temp": 80.0}]),
])
def test_samples_equal_their_circuits_alone(samples, alone):
    c = diode_rc()
    op = cc.op(c, samples=samples)
    tran = cc.tran(c, 0.2e-9, 12e-9, step=0.2e-9, samples=samples)
    assert op.converged.shape == (2,) and bool(op.converged.all()) and int(op.extra["failed"]) == 0
    assert tran["v(out)"].shape == (2, 61)  # t = 0 and 60 steps
    assert bool(tran.converged.all()) and int(tran.extra["failed"]) == 0
    for k, kwargs in enumerate(alone):
        single = diode_rc(**kwargs)
        assert float(op["v(out)"][k]) == pytest.approx(float(cc.op(single)["v(out)"]), rel=1e-9)
        expected = cc.tran(single, 0.2e-9, 12e-9, step=0.2e-9)
        np.testing.assert_allclose(tran["v(out)"][k], expected["v(out)"], rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(tran["time"][k], expected["time"], rtol=1e-12)
    assert not np.allclose(tran["v(out)"][0], tran["v(out)"][1])


def test_sampled_device_parameter_values_and_derivatives_are_each_samples_own():
    # Samples that differ only in a device parameter: every sample's
    # operating point is its own circuit's (it once was the first sample's
    # for all), and a derivative by that parameter moves every sample's
    # draw alike, taken at each sample's own row (the diode's current is
    # not linear in n): the spread's derivative against a difference of
    # shifted draws.
    emission = np.array([1.0, 1.15, 0.9, 1.3])

    def circuit(n=1.0):
        c = cc.Circuit()
        c.voltage_source("v1", "in", "0", dc=1.0)
        c.resistor("r1", "in", "out", 1e3)
        c.device("d1", DIODE, ["out", "0"], {"is": 1e-14, "n": n})
        return c

    c = circuit()

    def spread(shift=0.0, params=None):
        samples = cc.Samples(4, devices={"d1": {"n": emission + shift}})
        return jax.numpy.std(cc.op(c, params, samples=samples)["v(out)"])

    out = cc.op(c, samples=cc.Samples(4, devices={"d1": {"n": emission}}))["v(out)"]
    np.testing.assert_allclose(out, [float(cc.op(circuit(n))["v(out)"]) for n in emission], rtol=0, atol=1e-12)
    derivative = jax.grad(lambda n: spread(params={"d1.n": n}))(1.0)
    fd = (spread(1e-4) - spread(-1e-4)) / 2e-4
    assert float(derivative) == pytest.approx(float(fd), rel=1e-4)


def test_sampled_transient_runs_inside_jit_and_carries_derivatives():
    # First analysis of the samples inside a trace: the compiled system is
    # built on concrete values and serves the later calls.
    c = diode_rc()
    samples = cc.Samples(2, devices={"d1": {"is": [1e-14, 1e-12]}})

    def final(r):
        return cc.tran(c, 0.2e-9, 4e-9, {"r1": r}, step=0.2e-9, samples=samples)["v(out)"][:, -1]

    value = jax.jit(final)(1e3)
    np.testing.assert_allclose(value, final(1e3), rtol=1e-12)
    derivative = jax.jacfwd(final)(1e3)
    fd = (final(1e3 * 1.001) - final(1e3 * 0.999)) / 2.0
    np.testing.assert_allclose(derivative, fd, rtol=1e-4)

"""State, limiting, time and temperature through the XLA handlers and the
JAX layer, on the contract test model (tests/models/contract.c: node v is
the limited input, chk the limiter's check flag, time the model's time, temp
r0 (1 + tc (T - 300)); state [limited value, carried count])."""

import pathlib
import sys

import numpy as np
import pytest

import jax
import jax.numpy as jnp

import corvel
import corvel.jax as cj


sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
import limiting as limiting_example  # noqa: E402
from shared_models import shared_model  # noqa: E402

PSP = shared_model("psp103_nqs.osdi")
VT, VCRIT = 0.025, 0.6


def resistance(kelvin):
    return 1000.0 * (1.0 + 0.004 * (np.asarray(kelvin) - 300.0))


@pytest.fixture(scope="module")
def contract(model_path):
    jax.config.update("jax_enable_x64", True)
    return cj.load(model_path("contract"))


# --------------------------------------------------------------------------
# The table and the handlers


def test_options_are_listed_and_add_nothing_unless_set():
    for target in corvel.eval_targets():
        options = {name: (operands, results) for name, operands, results in target.options}
        # Without attributes every target keeps exactly its own slots.
        assert not {"time", "temperatures"} & set(target.operands)
        assert not {"limit_rhs_resist", "limit_rhs_react"} & {r[0] for r in target.results}
        # Sensitivities step their set-ups themselves and take no options;
        # noise, read at an operating point, takes no limiting.
        if target.outputs in ("sens", "residual_sens"):
            assert options == {}
            continue
        if target.outputs == "noise":
            assert "limiting" not in options
        else:
            assert options["limiting"] == ((), (("limit_rhs_resist", "float64", ("rows", "nodes")),
                                                ("limit_rhs_react", "float64", ("rows", "nodes"))))
        assert options["time"] == (("time",), ())
        # A handle's devices take their temperatures at setup.
        assert ("temperature" in options) == (target.ids == "model")


@pytest.mark.parametrize("attrs, message", [
    ({"limiting": 3}, "'limiting' must be an integer from 0 to 2"),
    ({"temperatur": 1}, "takes no attribute named 'temperatur'"),
])
def test_handlers_refuse_unknown_attributes_and_values(contract, attrs, message):
    cj.register_targets()
    results = [jax.ShapeDtypeStruct((1, 4), np.float64)] * 2 + [jax.ShapeDtypeStruct((1, 2), np.float64)]
    call = jax.ffi.ffi_call("corvel_residual_eval", results)
    with pytest.raises(Exception, match=message):
        call(np.array([contract.model_id], np.uint32), np.zeros((1, 4)), contract.params(1),
             np.zeros((1, 2)), **{k: np.int64(v) for k, v in attrs.items()})


# --------------------------------------------------------------------------
# The JAX layer


def test_state_time_and_temperature_reach_the_model(contract):
    params = contract.params(3)
    voltages = np.zeros((3, 4))
    plain = contract.evaluate(voltages, params)
    assert np.all(plain.currents[:, 2] == 0.0) and np.all(plain.currents[:, 3] == 1000.0)
    np.testing.assert_array_equal(plain.new_state[:, 1], 1.0)

    state = np.array([[0.0, 4.0], [0.0, 5.0], [0.0, 6.0]])
    kelvin = np.array([250.0, 300.0, 400.0])
    out = contract.evaluate(voltages, params, state, time=2e-9, temperature=kelvin)
    np.testing.assert_array_equal(out.new_state[:, 1], [5.0, 6.0, 7.0])
    np.testing.assert_array_equal(out.currents[:, 2], 2e-9)
    np.testing.assert_array_equal(out.currents[:, 3], resistance(kelvin))
    # Per-device times, and the residual and compact variants alike.
    times = np.array([1.0, 2.0, 3.0])
    np.testing.assert_array_equal(contract.residual(voltages, params, time=times).currents[:, 2], times)
    compact = contract.evaluate(voltages, params, state, compact=True, time=times, temperature=kelvin)
    np.testing.assert_array_equal(compact.currents, out.currents.at[:, 2].set(times))


def test_limiting_through_the_jax_layer(contract):
    params = contract.params(fn=0, a1=VT, a2=VCRIT, g=2.0)
    limited = 0.5 + VT * np.log(61.0)
    out = contract.evaluate(np.array([2.0, 0, 0, 0]), params, np.array([0.5, 0.0]), limiting="on")
    assert isinstance(out, cj.LimitedEvaluation)
    assert out.currents[0] == pytest.approx(limited, abs=1e-12) and out.currents[1] == 1.0
    assert out.new_state[0] == out.currents[0]
    assert out.limit_rhs_resist[0] == pytest.approx(2.0 * (limited - 2.0), abs=1e-12)
    assert out.limit_rhs_react[0] == pytest.approx(1.0 * (limited - 2.0), abs=1e-12)
    first = contract.evaluate(np.array([2.0, 0, 0, 0]), params, limiting="first", compact=True)
    assert isinstance(first, cj.LimitedCompactEvaluation)
    assert first.currents[0] == VCRIT and first.status == 1  # LIM
    # Off is today's call: no limiting, no right-hand sides.
    off = contract.evaluate(np.array([2.0, 0, 0, 0]), params, np.array([0.5, 0.0]))
    assert isinstance(off, cj.Evaluation) and off.currents[0] == 2.0
    with pytest.raises(cj.CorvelError, match="limiting must be one of"):
        contract.evaluate(np.zeros(4), params, limiting="yes")


def test_traced_time_and_temperature_compile_once(contract):
    params = contract.params(2)

    @jax.jit
    def step(t, kelvin):
        return contract.evaluate(jnp.zeros((2, 4)), params, time=t, temperature=kelvin).currents

    for t, kelvin in [(1.0, 300.0), (2.0, 350.0), (3.0, jnp.array([260.0, 310.0]))]:
        currents = step(t, kelvin)
        np.testing.assert_array_equal(currents[:, 2], t)
        np.testing.assert_array_equal(currents[:, 3], resistance(np.broadcast_to(kelvin, (2,))))
    assert step._cache_size() == 2  # scalar and per-device temperatures: two shapes
    # vmap over times merges into device rows: one call, each row its own time.
    times = jnp.array([1.0, 2.0, 3.0])
    swept = jax.vmap(lambda t: contract.evaluate(jnp.zeros((2, 4)), params, time=t).currents)(times)
    np.testing.assert_array_equal(swept[:, :, 2], np.repeat(times[:, None], 2, axis=1))


def test_residual_refuses_derivatives_with_respect_to_time(contract):
    params = contract.params(1)
    grad = jax.grad(lambda v: contract.residual(v, params, time=1.0).currents[0])(jnp.zeros(4))
    np.testing.assert_array_equal(grad, [1.0, 0, 0, 0])
    with pytest.raises(cj.CorvelError, match="not with respect to time"):
        jax.grad(lambda t: contract.residual(jnp.zeros(4), params, time=t).currents[2])(1.0)


# Known values the layer refuses before any call, each with CorvelError:
# temperatures the handler would refuse (inf among them), and complex values,
# which a cast to float64 would silently make real.
LAYER_REFUSALS = {
    "inf kelvin": (lambda m, v, p: m.evaluate(v, p, temperature=np.inf), "finite and positive"),
    "NaN kelvin": (lambda m, v, p: m.residual(v, p, temperature=np.nan), "finite and positive"),
    "0 kelvin": (lambda m, v, p: m.evaluate(v, p, temperature=[300.0, 0.0]), "finite and positive"),
    "complex state": (lambda m, v, p: m.evaluate(v, p, np.array([0.5 + 1e-3j, 0.0])), "state must be real"),
    "complex frequencies": (lambda m, v, p: m.noise(v, p, np.array([10.0 + 1j])), "frequencies must be real"),
    "complex params": (lambda m, v, p: m.evaluate(v, p + 1e-3j), "params must be real"),
    "complex params, prepare": (lambda m, v, p: m.prepare(p + 1e-3j), "params must be real"),
    "complex kelvin, prepare": (lambda m, v, p: m.prepare(p, temperature=300.0 + 1j), "temperature must be real"),
    "complex differentiable": (lambda m, v, p: m.residual(v, p, differentiable={"a1": 0.025 + 1e-3j}),
                               "differentiable values for 'a1' must be real"),
    "complex voltages, samples": (lambda m, v, p: cj.SampleBatch(m.prepare(p), 2).evaluate(v[:1] + 1e-3j),
                                  "voltages must be real"),
    "complex differentiable, samples": (
        lambda m, v, p: cj.SampleBatch(m.prepare(p), 2).residual(v[:1], differentiable={"a1": 0.025 + 1e-3j}),
        "differentiable values for 'a1' must be real"),
}


@pytest.mark.parametrize("case", LAYER_REFUSALS)
# Refused before any cast: NumPy's warning of a dropped imaginary part fails the case.
@pytest.mark.filterwarnings("error::numpy.exceptions.ComplexWarning")
def test_layer_refuses_bad_temperatures_and_complex_values_alike(contract, case):
    call, message = LAYER_REFUSALS[case]
    with pytest.raises(cj.CorvelError, match=message):
        call(contract, np.zeros((2, 4)), contract.params(2))


def test_batches_take_temperatures_at_prepare_and_state_time_limiting_per_call(contract):
    params = contract.params(2, fn=0, a1=VT, a2=VCRIT)
    kelvin = np.array([250.0, 400.0])
    with contract.prepare(params, temperature=kelvin) as batch:
        voltages = np.array([[2.0, 0, 0, 0], [0.1, 0, 0, 0]])
        state = np.array([[0.5, 1.0], [0.0, 2.0]])
        out = batch.evaluate(voltages, state, limiting="on", time=5.0, compact=True)
        direct = contract.evaluate(voltages, params, state, limiting="on", time=5.0, compact=True,
                                   temperature=kelvin)
        for name in ("currents", "new_state", "status", "limit_rhs_resist", "limit_rhs_react"):
            np.testing.assert_array_equal(getattr(out, name), getattr(direct, name), err_msg=name)
        np.testing.assert_array_equal(out.currents[:, 3], resistance(kelvin))
        np.testing.assert_array_equal(out.status, [1, 0])
        np.testing.assert_array_equal(batch.residual(voltages, time=7.0).currents[:, 2], 7.0)
    with pytest.raises(cj.CorvelError, match="finite and positive"):
        contract.prepare(params, temperature=-1.0)


# --------------------------------------------------------------------------
# The limiting example, and the real library at several temperatures


def test_limiting_example_converges_fast_only_with_limiting(model_path, tmp_path, capsys):
    out = tmp_path / "steps.png"
    results = limiting_example.main(["--model", model_path("limiting_diode"), "--out", str(out)])
    v_on, iterations_on, converged_on = results[True]
    v_off, iterations_off, converged_off = results[False]
    assert converged_on and iterations_on <= 12
    assert not converged_off or iterations_off > 5 * iterations_on
    if converged_off:
        assert v_off == pytest.approx(v_on, abs=1e-6)
    # The solution: 5 V through 10 ohm leaves about 0.77 V across the diode,
    # as corvel.circuit's operating point finds it too.
    assert 0.7 < v_on < 0.85
    assert results["circuit"] == pytest.approx(v_on, abs=1e-6)
    printed = capsys.readouterr().out
    assert "with limiting" in printed and "without limiting" in printed
    assert printed.splitlines()[-1] == f"plot written to {out}" and out.stat().st_size > 1000


@pytest.mark.skipif(not PSP.is_file(), reason="the real PSP 103 library is not present")
def test_real_library_devices_at_several_temperatures_match_separate_loads():
    kelvin = [250.0, 300.15, 350.0, 400.0]
    shared = cj.load(str(PSP), version=3)
    params = shared.params(len(kelvin), W=1e-6, L=0.1e-6)
    voltages = np.zeros((len(kelvin), shared.num_nodes))
    lower = [n.lower() for n in shared.nodes]
    d, g = lower.index("d"), lower.index("g")
    voltages[:, d], voltages[:, g] = 1.0, 1.0
    with shared.prepare(params, temperature=kelvin) as batch:
        together = batch.evaluate(voltages)
        direct = shared.evaluate(voltages, params, temperature=kelvin)
        for k, t in enumerate(kelvin):
            alone = cj.load(str(PSP), version=3, temperature=t).evaluate(voltages[k], params[k])
            for name in ("currents", "conductances", "charges", "capacitances"):
                for got in (together, direct):
                    assert np.asarray(getattr(got, name)[k]).tobytes() == np.asarray(getattr(alone, name)).tobytes(), (t, name)
    # The temperature matters: the drain currents differ.
    assert len({float(together.currents[k, d]) for k in range(len(kelvin))}) == len(kelvin)

"""Derivatives with respect to parameters: the core's central differences
against the closed forms of the smooth test model (tests/models/smooth.c),
through the C entry points, the XLA handlers and the JAX layer; what is
refused; and, when the real PSP library is present, agreement with
Richardson-extrapolated differences."""

import math
import pathlib

import numpy as np
import pytest

import jax
import jax.numpy as jnp

import corvel.jax as cj

from conftest import TARGETS, reference_call

NAMES = ["k", "vt0", "c", "lvl", "tag", "w"]
K, VT0, C, LVL, TAG, W = range(6)
DEFAULTS = {"k": 2.0, "vt0": 0.5, "c": 1e-12, "w": 1e-6}
TOLERANCE = 1e-6


def exact(voltages, values):
    """d(currents), d(charges) of node p with respect to k, vt0, c, w."""
    v = voltages[:, 0] - voltages[:, 1]
    k, vt0, c, w = (values[n] for n in ("k", "vt0", "c", "w"))
    wn = w / 1e-6
    d_current = {"k": 2 * wn * k * v**3, "vt0": v * np.exp(vt0 * v), "c": 0 * v,
                 "w": k**2 * v**3 / 1e-6}
    d_charge = {"k": 0 * v, "vt0": 0 * v, "c": np.sqrt(wn) * v, "w": c * v * 0.5 / np.sqrt(wn) / 1e-6}
    return d_current, d_charge


VOLTAGES = np.array([[0.7, 0.1], [0.3, -0.2], [-0.5, 0.0], [1.1, 0.4]])


def rows(given: dict) -> np.ndarray:
    params = np.full((len(VOLTAGES), len(NAMES)), np.nan)
    for name, value in given.items():
        params[:, NAMES.index(name)] = value
    return params


def used(given: dict) -> dict:
    return {n: np.broadcast_to(given.get(n, DEFAULTS[n]), (len(VOLTAGES),)).astype(float) for n in DEFAULTS}


def relative_error(got, want):
    scale = np.maximum(np.abs(want), 1e-300)
    return np.where(want == 0, np.abs(got), np.abs(got - want) / scale).max()


@pytest.fixture(scope="module")
def smooth(load):
    return load("smooth")


# Given values (per device or for all) and the defaults (NaN rows: read back).
GIVEN = [
    {"k": 3.0, "vt0": 0.4, "c": 2e-12, "w": 2e-6},
    {},
    {"k": np.array([1.0, 2.5, 4.0, 9.0]), "w": np.array([0.5e-6, 1e-6, 3e-6, 8e-6])},
]
SENS = [K, VT0, C, W]


@pytest.mark.parametrize("given", GIVEN, ids=["given", "defaults", "per-device"])
@pytest.mark.parametrize("kind, variant", [("direct", "sens"), ("direct", "residual_sens"),
                                           ("handle", "sens"), ("handle", "residual_sens")])
def test_core_matches_closed_form_and_keeps_the_plain_results(core, smooth, make_handle, given, kind,
                                                              variant):
    params = rows(given)
    state = np.zeros((len(VOLTAGES), 0))
    if kind == "direct":
        outputs = reference_call(core, kind, variant, smooth.model_id, VOLTAGES, params, state,
                                 sens_ids=SENS)
        plain = reference_call(core, kind, variant.replace("sens", "full").replace("residual_full", "residual"),
                               smooth.model_id, VOLTAGES, params, state)
    else:
        handle = make_handle(smooth.model_id, params)
        outputs = reference_call(core, kind, variant, handle, VOLTAGES, state, sens_ids=SENS)
        plain = reference_call(core, kind, variant.replace("sens", "full").replace("residual_full", "residual"),
                               handle, VOLTAGES, state)
    # The primal results are the plain call's, bit for bit.
    for got, want in zip(outputs[:len(plain)], plain):
        np.testing.assert_array_equal(got, want)
    d_currents, d_charges = outputs[-2], outputs[-1]
    assert d_currents.shape == (len(VOLTAGES), len(SENS), 2)
    want_i, want_q = exact(VOLTAGES, used(given))
    for j, name in enumerate(["k", "vt0", "c", "w"]):
        assert relative_error(d_currents[:, j, 0], want_i[name]) <= TOLERANCE, name
        assert relative_error(d_charges[:, j, 0], want_q[name]) <= TOLERANCE, name
        np.testing.assert_array_equal(d_currents[:, j, 1], -d_currents[:, j, 0])


# k at a bound: the step past it is refused by the model (which would then
# use its default 2), so the derivative is taken on the other side only.
# smooth_floor's lower bound is 1, where smooth's (0) no relative step reaches.
@pytest.mark.parametrize("name, k", [("smooth", 10.0), ("smooth_floor", 1.0), ("smooth_floor", 10.0)],
                         ids=["upper", "lower", "upper-of-both"])
def test_a_step_out_of_bounds_takes_a_one_sided_difference(core, load, name, k):
    params = rows({"k": k})
    outputs = reference_call(core, "direct", "residual_sens", load(name).model_id, VOLTAGES, params,
                             np.zeros((len(VOLTAGES), 0)), sens_ids=[K])
    want_i, _ = exact(VOLTAGES, used({"k": k}))
    # One-sided: first order in the step, h / k ~ 1e-6 relative.
    assert relative_error(outputs[-2][:, 0, 0], want_i["k"]) <= 1e-5


# Values the nominal setup refuses (the model replaced them: no derivative)
# and subnormal values (whose relative step would underflow to 0).
NOMINAL = {
    "instance value refused": ({"w": 0.0}, W, False),
    "card value refused": ({"k": 0.0}, K, False),
    "subnormal instance value": ({"w": 5e-324}, W, True),
    "subnormal card value": ({"k": 5e-324}, K, True),
}


@pytest.mark.parametrize("case", NOMINAL)
@pytest.mark.parametrize("kind", ["direct", "handle"])
def test_refused_values_have_no_derivative_and_subnormal_ones_a_finite_one(core, smooth, make_handle,
                                                                          kind, case):
    given, param_id, finite = NOMINAL[case]
    params = rows(given)
    state = np.zeros((len(VOLTAGES), 0))
    operands = (params, state) if kind == "direct" else (state,)
    ids = smooth.model_id if kind == "direct" else make_handle(smooth.model_id, params)
    d_currents, d_charges = reference_call(core, kind, "residual_sens", ids, VOLTAGES, *operands,
                                           sens_ids=[param_id, VT0])[-2:]
    both = np.stack([d_currents[:, 0], d_charges[:, 0]])
    assert np.isfinite(both).all() if finite else np.isnan(both).all()
    assert np.isfinite(d_currents[:, 1]).all()  # the other parameter keeps its derivative


@pytest.mark.parametrize("kind", ["direct", "handle"])
def test_stepped_devices_read_the_devices_own_state(core, load, make_handle, kind):
    # smooth_state adds k (w / 1e-6) s to the current, s the previous state:
    # steps given any other state than the device's get its derivatives wrong.
    meta = load("smooth_state")
    given = {"k": 3.0, "w": np.array([0.5e-6, 1e-6, 3e-6, 8e-6])}
    params = rows(given)
    state = np.array([[0.5], [-1.0], [2.0], [0.25]])
    if kind == "direct":
        outputs = reference_call(core, kind, "residual_sens", meta.model_id, VOLTAGES, params, state,
                                 sens_ids=[K, W])
    else:
        outputs = reference_call(core, kind, "residual_sens", make_handle(meta.model_id, params), VOLTAGES,
                                 state, sens_ids=[K, W])
    want_i, _ = exact(VOLTAGES, used(given))
    wn = given["w"] / 1e-6
    want_i["k"] = want_i["k"] + wn * state[:, 0]
    want_i["w"] = want_i["w"] + given["k"] * state[:, 0] / 1e-6
    for j, name in enumerate(["k", "w"]):
        assert relative_error(outputs[-2][:, j, 0], want_i[name]) <= TOLERANCE, name


@pytest.mark.parametrize("kind", ["direct", "handle"])
def test_a_model_without_charges_has_zero_charge_derivatives_after_one_with_them(core, smooth, load,
                                                                                 make_handle, kind):
    # Loaded for DC, the model loads no reactive residual. Its stepped
    # devices run in the same thread's working space as the reactive
    # model's just before: none of their charges may linger there.
    dc = load("smooth", analysis=0)
    params = rows({"k": 3.0, "c": 2e-12, "w": 2e-6})
    state = np.zeros((len(VOLTAGES), 0))
    results = []
    for meta in (smooth, dc):
        ids = meta.model_id if kind == "direct" else make_handle(meta.model_id, params)
        operands = (params, state) if kind == "direct" else (state,)
        results.append(reference_call(core, kind, "residual_sens", ids, VOLTAGES, *operands,
                                      sens_ids=[C, W]))
    assert np.count_nonzero(results[0][-1]) > 0  # the reactive model's charges do depend on c, w
    np.testing.assert_array_equal(results[1][-1], 0.0)
    np.testing.assert_array_equal(results[1][-2], results[0][-2])


@pytest.mark.parametrize("param_id, text", [(LVL, "integer parameter"), (TAG, "string parameter"),
                                            (len(NAMES), "not a parameter")])
def test_only_real_parameters_can_be_differentiated(smooth, xla_call, param_id, text):
    ids = jnp.asarray([smooth.model_id], dtype=jnp.uint32)
    with pytest.raises(Exception, match=text):
        xla_call("direct", "residual_sens", ids, VOLTAGES, rows({}), np.zeros((len(VOLTAGES), 0)),
                 sens_ids=[K, param_id])


# ---------------------------------------------------------------------------
# The JAX layer


@pytest.fixture(scope="module")
def model(model_path):
    jax.config.update("jax_enable_x64", True)
    return cj.load(model_path("smooth"))


def _currents(model, k, w, voltages=VOLTAGES):
    params = model.params(len(voltages), vt0=0.4)
    return model.residual(voltages, params, differentiable={"k": k, "w": w}).currents[:, 0]


K0 = np.array([2.0, 3.0, 1.5, 4.0])
W0 = np.array([1e-6, 2e-6, 3e-6, 0.5e-6])


@pytest.mark.parametrize("transform", ["jacfwd", "jacrev", "jit-jacrev"])
def test_jacobians_of_the_residual_in_declared_parameters(model, transform):
    function = lambda k, w: _currents(model, k, w)
    jac = {"jacfwd": jax.jacfwd, "jacrev": jax.jacrev}.get(transform, jax.jacrev)(function, argnums=(0, 1))
    if transform.startswith("jit"):
        jac = jax.jit(jac)
    d_k, d_w = (np.asarray(x) for x in jac(jnp.asarray(K0), jnp.asarray(W0)))
    want, _ = exact(VOLTAGES, {"k": K0, "w": W0, "vt0": 0.4, "c": 1e-12})
    assert relative_error(np.diag(d_k), want["k"]) <= TOLERANCE
    assert relative_error(np.diag(d_w), want["w"]) <= TOLERANCE
    assert np.count_nonzero(d_k - np.diag(np.diag(d_k))) == 0  # each device its own


def test_jvp_in_voltages_and_parameters_together(model):
    params = model.params(len(VOLTAGES), vt0=0.4)
    dv = np.array([[1.0, 0.0]] * len(VOLTAGES))
    dk = np.ones(len(VOLTAGES))
    f = lambda v, k: model.residual(v, params, differentiable={"k": k}).currents[:, 0]
    _, tangent = jax.jvp(f, (jnp.asarray(VOLTAGES), jnp.asarray(K0)), (jnp.asarray(dv), jnp.asarray(dk)))
    v = VOLTAGES[:, 0] - VOLTAGES[:, 1]
    conductance = 3 * K0**2 * v**2 + 0.4 * np.exp(0.4 * v)
    want, _ = exact(VOLTAGES, {"k": K0, "w": 1e-6, "vt0": 0.4, "c": 1e-12})
    assert relative_error(np.asarray(tangent), conductance + want["k"]) <= TOLERANCE


def test_grad_through_a_prepared_batch_under_vmap(model):
    batch = model.prepare(model.params(len(VOLTAGES), vt0=0.4, k=K0, w=W0))
    sets = np.stack([VOLTAGES, VOLTAGES * 0.5])

    def loss(k):
        per_set = jax.vmap(lambda v: batch.residual(v, differentiable={"k": k}).currents[:, 0])(sets)
        return per_set.sum()

    got = np.asarray(jax.jit(jax.grad(loss))(jnp.asarray(K0)))
    want = sum(exact(v, {"k": K0, "w": W0, "vt0": 0.4, "c": 1e-12})[0]["k"] for v in sets)
    assert relative_error(got, want) <= TOLERANCE
    with pytest.raises(cj.CorvelError, match="prepared with"):
        batch.residual(VOLTAGES, differentiable={"k": K0 * 1.1})


def test_a_batch_prepared_at_other_temperatures_steps_each_device_at_its_own(model_path):
    # The diode's current depends on the temperature through its thermal
    # voltage: the derivative in `is` of a device at 350 K is that of a model
    # loaded at 350 K, not of the 300 K one the batch was prepared from, nor
    # of another device's temperature.
    v = np.array([[0.7, 0.0, 0.0], [0.6, 0.0, 0.0], [0.65, 0.0, 0.0]])
    kelvin = np.array([350.0, 400.0, 250.0])
    is0 = jnp.asarray([1e-14, 3e-14, 2e-14])

    def d_is(model, **prepare):
        batch = model.prepare(model.params(len(v), **{"is": is0, "rs": 0.0}), **prepare)
        f = lambda x: batch.residual(v, differentiable={"is": x}).currents[:, 0]
        return np.diag(np.asarray(jax.jacfwd(f)(is0)))

    got = d_is(cj.load(model_path("diode"), temperature=300.0), temperature=kelvin)
    for device, t in enumerate(kelvin):
        want = d_is(cj.load(model_path("diode"), temperature=t))[device]
        assert relative_error(got[device], want) <= 1e-12, t


REFUSED = {
    "params tangent": lambda m, p: jax.grad(
        lambda q: m.residual(VOLTAGES, q, differentiable={"k": K0}).currents.sum())(p),
    "second derivative": lambda m, p: jax.hessian(lambda k: _currents(m, k, W0).sum())(jnp.asarray(K0)),
    "integer parameter": lambda m, p: m.residual(VOLTAGES, p, differentiable={"lvl": 1.0}),
    "no differentiable": lambda m, p: jax.grad(lambda q: m.residual(VOLTAGES, q).currents.sum())(p),
}


@pytest.mark.parametrize("case", REFUSED)
def test_undeclared_columns_and_second_derivatives_raise(model, case):
    params = jnp.asarray(model.params(len(VOLTAGES), vt0=0.4))
    with pytest.raises(cj.CorvelError):
        REFUSED[case](model, params)


# ---------------------------------------------------------------------------
# The real library, when present: against Richardson-extrapolated differences

# Values near the card's defaults, given explicitly so that the reference
# differences step the same value the core does.
PSP_VALUES = {"W": 1e-6, "L": 1e-7, "TOXO": 2e-9, "VFBO": -1.0, "UO": 0.05, "NSUBO": 3e23}


def _psp_path():
    import sys
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
    try:
        from shared_models import shared_model
    finally:
        sys.path.pop(0)
    path = shared_model("psp103_nqs.osdi")
    return path if path.is_file() else None


def richardson(f, x, h):
    """Central differences at h and h/2, extrapolated: error O(h^4)."""
    d1 = (f(x + h) - f(x - h)) / (2 * h)
    d2 = (f(x + h / 2) - f(x - h / 2)) / h
    return (4 * d2 - d1) / 3


def test_psp_against_richardson_differences():
    path = _psp_path()
    if path is None:
        pytest.skip("the PSP 103 library is not present")
    jax.config.update("jax_enable_x64", True)
    psp = cj.load(str(path), temperature=300.15)
    voltages = np.zeros((3, psp.num_nodes))
    voltages[:, :4] = [[1.0, 1.0, 0.0, 0.0], [0.1, 0.8, 0.0, 0.0], [0.6, 0.5, 0.0, -0.2]]
    params = psp.params(3, **PSP_VALUES)
    errors = {}
    for name, value in PSP_VALUES.items():
        def drain(x):
            return psp.residual(voltages, params, differentiable={name: x}).currents[:, 0]
        got = np.asarray(jax.jacfwd(drain)(jnp.asarray(value)))
        want = richardson(lambda x: np.asarray(drain(x)), value, 1e-3 * abs(value))
        errors[name] = float(np.max(np.abs(got - want)) / np.max(np.abs(want)))
    print("PSP: relative errors against Richardson differences:",
          ", ".join(f"{n} {e:.1e}" for n, e in errors.items()))
    # Central differences agree to 1e-9 or better (rounding, about eps |f| / h);
    # a one-sided difference's first-order error is some 1e-6.
    assert max(errors.values()) <= 1e-8, errors

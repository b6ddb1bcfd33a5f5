"""Noise: the models' noise sources and their densities.

The noise test model (tests/models/noise.c) has a thermal, a shot and a
flicker source of closed-form densities; they are checked at several
operating points, parameter cards, temperatures and frequencies through the
C entry points, the XLA handlers (direct and handle) and the JAX layer, which
must all agree bit for bit. Then the queries, the empty source list of a model
without noise, jit/vmap call counts, the refused derivatives and the refusals
of bad frequencies.
"""

import ctypes
import re

import numpy as np
import pytest

import jax
import jax.numpy as jnp

import corvel
import corvel.jax as cj
from conftest import FFI_ERRORS, exactly_invalid_argument, handle_id_buffer, model_id_buffer, reference_call

BOLTZMANN = 1.380649e-23
CHARGE = 1.602176634e-19
FREQUENCIES = np.array([0.5, 10.0, 1e3, 2.5e5, 1e9])
FREQUENCY_RULE = "frequencies must be finite and not negative (hertz)"


def expected_densities(v_ab, temperature, r=1e3, kf=1e-12, af=1.0, ef=1.0, frequencies=FREQUENCIES):
    """(devices, F, 3): thermal 4kT/r, shot 2q|i|, flicker kf |i|^af / f^ef."""
    v_ab, r, kf, af, ef = np.broadcast_arrays(*(np.asarray(x, dtype=float) for x in (v_ab, r, kf, af, ef)))
    current = np.abs(v_ab / r)[:, None]
    f = frequencies[None, :]
    thermal = np.broadcast_to(4 * BOLTZMANN * temperature / r[:, None], (len(v_ab), len(frequencies)))
    shot = np.broadcast_to(2 * CHARGE * current, thermal.shape)
    flicker = kf[:, None] * current ** af[:, None] / f ** ef[:, None]
    return np.stack([thermal, shot, flicker], axis=-1)


@pytest.fixture(scope="module")
def noise_models(model_path):
    return {t: cj.load(model_path("noise"), temperature=t) for t in (300.0, 350.0)}


# Parameter cards (r, kf, af, ef) and operating points: the flicker exponent
# and coefficient and the resistance all change, and one point sits at 0 V.
CARDS = [(1e3, 1e-12, 1.0, 1.0), (50.0, 3e-10, 2.0, 1.2), (2e4, 1e-14, 1.5, 0.8)]
V_AB = np.array([0.7, -0.3, 0.0, 2.5, 1e-3, -1.2])


def card_rows(model, count):
    cards = np.array([CARDS[k % len(CARDS)] for k in range(count)])
    return model.params(count, r=cards[:, 0], kf=cards[:, 1], af=cards[:, 2], ef=cards[:, 3]), cards


@pytest.mark.parametrize("temperature", [300.0, 350.0])
def test_densities_match_closed_forms_everywhere(core, xla_call, make_handle, noise_models, temperature):
    model = noise_models[temperature]
    params, cards = card_rows(model, len(V_AB))
    voltages = np.column_stack([V_AB + 0.25, np.full(len(V_AB), 0.25)])  # b is not ground
    expected = expected_densities(V_AB, temperature, *cards.T)

    layer = np.asarray(model.noise(voltages, params, FREQUENCIES))
    np.testing.assert_allclose(layer, expected, rtol=1e-13, atol=0)
    # The C entry point gives the same values, bit for bit.
    (reference,) = reference_call(core, "direct", "noise", model.model_id, voltages, params,
                                  np.zeros((len(V_AB), 0)), frequencies=FREQUENCIES)
    assert reference.tobytes() == layer.tobytes()
    # A batch of the same devices, twice over (row r is device r mod count).
    with model.prepare(params) as batch:
        twice = np.asarray(batch.noise(np.stack([voltages, voltages[::-1]]), FREQUENCIES))
        assert twice.shape == (2, len(V_AB), len(FREQUENCIES), 3)
        assert twice[0].tobytes() == layer.tobytes()
        np.testing.assert_allclose(twice[1], expected_densities(V_AB[::-1], temperature, *cards.T),
                                   rtol=1e-13, atol=0)
    # The devices split over two handles in one call (as a batch of two
    # shards is on one device): each handle writes its own block of rows.
    half = len(V_AB) // 2
    ids = jnp.asarray([make_handle(model.model_id, np.asarray(params)[:half]),
                       make_handle(model.model_id, np.asarray(params)[half:])], dtype=jnp.uint64)
    (split,) = xla_call("handle", "noise", ids, voltages, np.zeros((len(V_AB), 0)), frequencies=FREQUENCIES)
    assert split.tobytes() == layer.tobytes()


def test_source_names_and_node_pairs(core, noise_models, model_path):
    model = noise_models[300.0]
    assert model.noise_sources == ("thermal", "shot", "flicker")
    assert model.noise_pairs == ((0, 1), (1, -1), (0, 1))  # -1: ground
    assert corvel.get_noise_source_names(model.model_id) == ["thermal", "shot", "flicker"]
    # The C queries: a count, the names as bytes, two uint32 per pair.
    assert core.osdi_model_num_noise_sources(model.model_id) == 3
    assert core.get_noise_source_pairs_len(model.model_id) == 3
    pairs = np.zeros(6, dtype=np.uint32)
    core.get_noise_source_pairs_ffi(model.model_id, pairs.ctypes.data)
    assert pairs.tolist() == [0, 1, 1, 0xFFFFFFFF, 0, 1]
    name = ctypes.create_string_buffer(8)
    assert core.get_noise_source_name_len(model.model_id, 2) == 7
    core.get_noise_source_name_ffi(model.model_id, 2, name)
    assert name.raw[:7] == b"flicker"
    assert core.get_noise_source_name_len(model.model_id, 3) == 0  # past the end
    assert core.osdi_model_num_noise_sources(0xFFFF) == 0  # unknown model
    mosfet = cj.load(model_path("mosfet"))
    assert mosfet.noise_sources == ("thermal", "flicker")
    assert mosfet.noise_pairs == ((4, 5), (4, 5))  # di, si


def test_model_without_noise_sources_gives_an_empty_last_axis(core, model_path):
    resistor = cj.load(model_path("resistor"))
    assert resistor.noise_sources == () and resistor.noise_pairs == ()
    assert core.osdi_model_num_noise_sources(resistor.model_id) == 0
    voltages = np.array([[1.0, 0.0], [0.5, 0.2], [0.0, 0.0]])
    params = resistor.params(3, r=100.0)
    assert resistor.noise(voltages, params, FREQUENCIES).shape == (3, len(FREQUENCIES), 0)
    with resistor.prepare(params) as batch:
        assert batch.noise(voltages, FREQUENCIES).shape == (3, len(FREQUENCIES), 0)
    # No frequencies: no values either, from a model with sources too.
    noise = cj.load(model_path("noise"))
    assert noise.noise(voltages, noise.params(3), np.zeros(0)).shape == (3, 0, 3)
    # XLA runs no call of empty results, so nothing the handler would refuse
    # may pass that way: NaN frequencies under jit, a handle freed behind
    # the layer's back.
    with pytest.raises(FFI_ERRORS, match="frequency 1 is nan: " + re.escape(FREQUENCY_RULE)):
        jax.jit(lambda f: resistor.noise(voltages, params, f))(jnp.array([1.0, np.nan]))
    batch = resistor.prepare(params)
    corvel.osdi_free_handle(int(batch._ids[0]))
    with pytest.raises(FFI_ERRORS, match=f"OSDI handle id {int(batch._ids[0])} is unknown or freed"):
        batch.noise(voltages, FREQUENCIES)


def test_report_lists_the_sources(noise_models, capfd):
    corvel.dump_model_info(noise_models[300.0].model_id)
    out = capfd.readouterr().out
    assert "noise_sources (3):" in out
    assert re.search(r"\[\s*1\] shot \(1 b, gnd\)", out), out


def test_one_call_under_jit_and_vmap(noise_models):
    model = noise_models[300.0]
    params, cards = card_rows(model, 3)
    sets = np.stack([np.column_stack([V_AB[:3] * s, np.zeros(3)]) for s in (1.0, 0.5, -2.0)])

    def densities(v):
        return model.noise(v, params, FREQUENCIES)

    text = jax.jit(jax.vmap(densities)).lower(sets).as_text()
    assert len(re.findall(r"custom_call @corvel_noise_eval\b", text)) == 1
    mapped = np.asarray(jax.jit(jax.vmap(densities))(sets))
    for k, v in enumerate(sets):
        np.testing.assert_array_equal(mapped[k], np.asarray(densities(v)))
    # Mapped frequencies: one call per element (each has its own frequencies).
    per_f = jax.vmap(lambda f: model.noise(sets[0], params, f))(jnp.stack([FREQUENCIES, FREQUENCIES * 3]))
    np.testing.assert_allclose(np.asarray(per_f[1]),
                               expected_densities(sets[0][:, 0], 300.0, *cards.T, frequencies=FREQUENCIES * 3),
                               rtol=1e-13, atol=0)


def test_densities_are_not_differentiable(noise_models):
    model = noise_models[300.0]
    params = model.params(1)
    with pytest.raises(cj.CorvelError, match="not differentiable"):
        jax.grad(lambda v: model.noise(v, params, FREQUENCIES).sum())(jnp.array([0.5, 0.0]))
    with pytest.raises(cj.CorvelError, match="not differentiable"):
        jax.grad(lambda f: model.noise(jnp.array([0.5, 0.0]), params, f).sum())(jnp.asarray(FREQUENCIES))


# Frequencies that are refused: the JAX layer says so before any call for
# known values; the handler and the C entry point refuse the call and write
# nothing. A frequency of 0 is accepted: the model's answer there (infinite
# flicker density) is its own.
BAD_FREQUENCIES = [
    ("nan", [1.0, np.nan, 3.0], "frequency 1 is NaN"),
    ("inf", [np.inf], "frequency 0 is inf"),
    ("negative", [10.0, 20.0, -5.0], "frequency 2 is -5"),
]


@pytest.mark.parametrize("values, text", [c[1:] for c in BAD_FREQUENCIES], ids=[c[0] for c in BAD_FREQUENCIES])
def test_bad_frequency_values_are_refused(core, xla_call, noise_models, values, text):
    model = noise_models[300.0]
    values = np.array(values)
    voltages, params, state = np.array([[0.5, 0.0], [1.0, 0.0]]), model.params(2), np.zeros((2, 0))
    with pytest.raises(cj.CorvelError, match=re.escape(text.split(" is ")[0] + " is ") + ".*"
                       + re.escape(FREQUENCY_RULE)):
        model.noise(voltages, params, values)
    with pytest.raises(FFI_ERRORS, match=exactly_invalid_argument(
            f"batched_osdi_noise_eval: {text}: {FREQUENCY_RULE}")):
        xla_call("direct", "noise", model_id_buffer(model.model_id), voltages, params, state, frequencies=values)
    # Traced frequencies reach the handler, which refuses them the same way.
    with pytest.raises(FFI_ERRORS, match=re.escape(text)):
        jax.jit(lambda f: model.noise(voltages, params, f))(jnp.asarray(values))
    # The C entry point writes nothing and prints one line.
    out = np.full((2, len(values), 3), -7.0)
    core.batched_osdi_noise_eval_ffi(model.model_id, 2, 2, model.num_params, 0, voltages.ctypes.data,
                                     np.ascontiguousarray(params).ctypes.data, None,
                                     values.ctypes.data, len(values), out.ctypes.data)
    assert (out == -7.0).all()


def test_zero_frequency_is_the_models_answer(noise_models):
    model = noise_models[300.0]
    dens = np.asarray(model.noise(np.array([0.5, 0.0]), model.params(1), np.array([0.0, 1.0, -0.0])))
    assert np.isinf(dens[0, 2]) and np.isfinite(dens[1]).all()
    np.testing.assert_array_equal(dens[2], dens[0])  # -0 Hz is 0 Hz


@pytest.mark.parametrize("shape", [(1, 3), (3, 1), ()])
def test_frequencies_must_be_a_vector(xla_call, noise_models, shape):
    model = noise_models[300.0]
    voltages, params = np.array([[0.5, 0.0]]), model.params(1)
    with pytest.raises(cj.CorvelError, match=re.escape(f"frequencies must be a vector (hertz), got shape {shape}")):
        model.noise(voltages, params, np.ones(shape))
    with pytest.raises(FFI_ERRORS, match=exactly_invalid_argument(
            f"OSDI frequencies must be a vector, got shape {shape}")):
        xla_call("direct", "noise", model_id_buffer(model.model_id), voltages, params, np.zeros((1, 0)),
                 frequencies=np.ones(shape), results=[(1, 3, 3)])


def test_model_without_load_noise_is_refused(model_path, xla_call):
    meta = corvel.load_osdi_library(model_path("noise_no_load"))
    assert meta.success
    assert corvel.get_noise_source_names(meta.model_id) == ["thermal", "shot", "flicker"]
    with pytest.raises(FFI_ERRORS, match=exactly_invalid_argument(
            "batched_osdi_noise_eval: model 'noise' has 3 noise sources but no load_noise function")):
        xla_call("direct", "noise", model_id_buffer(meta.model_id), np.array([[0.5, 0.0]]),
                 np.full((1, 4), np.nan), np.zeros((1, 0)))


# The handlers' common refusals, on the noise rows with a model that has
# noise sources (with none, XLA does not run a call whose results are empty).
_V = np.array([[0.5, 0.0], [1.0, 0.2]])
CALL_REFUSALS = [
    ("direct-width", "direct", lambda m, h: (model_id_buffer(m), np.zeros((2, 3))),
     "OSDI voltage width must equal model.num_nodes (all raw nodes)"),
    ("direct-unknown-id", "direct", lambda m, h: (model_id_buffer(0xFFFFFFF0), _V),
     "OSDI voltage width must equal model.num_nodes (all raw nodes)"),
    ("handle-width", "handle", lambda m, h: (handle_id_buffer(h), np.zeros((2, 1))),
     "OSDI voltage width must equal handle model.num_nodes (all raw nodes)"),
    ("handle-rows", "handle", lambda m, h: (handle_id_buffer(h), np.zeros((3, 2))),
     "OSDI voltage rows must be a positive multiple of handle.num_devices: got 3 rows for "
     "handle.num_devices=2"),
    ("handle-empty-id", "handle", lambda m, h: (jnp.zeros(0, jnp.uint64), _V), "OSDI handle id buffer is empty"),
]


@pytest.mark.parametrize("kind, operands, text", [c[1:] for c in CALL_REFUSALS], ids=[c[0] for c in CALL_REFUSALS])
def test_noise_calls_are_refused_like_the_others(xla_call, make_handle, noise_models, kind, operands, text):
    model = noise_models[300.0]
    params = model.params(2)
    ids, voltages = operands(model.model_id, make_handle(model.model_id, params))
    rest = (params,) if kind == "direct" else ()
    with pytest.raises(FFI_ERRORS, match=exactly_invalid_argument(text)):
        xla_call(kind, "noise", ids, voltages, *rest, np.zeros((voltages.shape[0], 0)),
                 results=[(voltages.shape[0], len(FREQUENCIES), 3)])


# Temperatures the eval target refuses are refused by the noise target too,
# with the same message.
@pytest.mark.parametrize("kelvin", [np.nan, -5.0, 0.0, np.inf])
def test_noise_refuses_the_temperatures_evaluation_refuses(ffi_targets, noise_models, kelvin):
    model = noise_models[300.0]
    voltages, params, state = np.array([[0.5, 0.0]]), model.params(1), np.zeros((1, 0))
    rule = re.escape("must be finite and positive (kelvin)")
    noise = jax.ffi.ffi_call(ffi_targets["direct", "noise"],
                             jax.ShapeDtypeStruct((1, len(FREQUENCIES), 3), np.float64))
    with pytest.raises(FFI_ERRORS, match="batched_osdi_noise_eval: temperature .* " + rule):
        jax.jit(lambda t: noise(model_id_buffer(model.model_id), jnp.asarray(FREQUENCIES), voltages, params,
                                state, t, temperature=1))(jnp.array([kelvin]))
    with pytest.raises(FFI_ERRORS, match="batched_osdi_eval: temperature .* " + rule):
        jax.jit(lambda t: model.evaluate(voltages, params, temperature=t).currents)(jnp.array([kelvin]))

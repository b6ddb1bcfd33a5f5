"""Property-based tests: every Python entry point of `corvel` and `corvel.jax`
over its whole argument space answers with a result or one of its documented
exceptions, never a crash, and writes nothing outside its result buffers.

- The extension module raises TypeError for arguments it cannot convert and
  ValueError for bad simulator parameter names; an unknown model or handle id
  gives success False / 0 / empty results.
- corvel.jax raises its CorvelError family, KeyError for unknown parameter
  names and JAX's errors for a refusal of the custom call.
"""

import numpy as np
import pytest

import jax.numpy as jnp
from hypothesis import HealthCheck, event, example, given, settings, strategies as st

import corvel
import corvel.jax as cj

from conftest import EVAL_TARGETS, FFI_ERRORS, handle_id_buffer, model_id_buffer

SETTINGS = settings(max_examples=40, deadline=None, derandomize=True,
                    suppress_health_check=[HealthCheck.function_scoped_fixture,
                                           HealthCheck.too_slow])

U32_MAX, U64_MAX = 2**32 - 1, 2**64 - 1
# Ids no test loads or sets up: the registries hand out small ones.
FAR = 2**40


def edge_ints(top):
    return st.sampled_from([0, 1, top]) | st.integers(0, top)


u32_ids = edge_ints(U32_MAX)
u64_ids = edge_ints(U64_MAX)
out_of_range = st.sampled_from([-1, -(2**63), 2**64, 2**70])
odd_values = st.sampled_from([np.nan, np.inf, -np.inf, 0.0, -0.0, 1e308, -1e308, 5e-324])
doubles = st.floats(allow_nan=True, allow_infinity=True) | odd_values

MODEL_QUERIES = ("get_resistive_mask", "get_resist_jac_pairs", "get_react_jac_pairs",
                 "get_collapsible_pairs", "get_param_flags", "get_param_names", "get_model_name",
                 "get_node_names", "get_opvar_names", "get_opvar_units", "get_opvar_descriptions")
INDEXED_QUERIES = ("get_param_name", "get_param_aliases", "get_param_units", "get_param_description")
HANDLE_QUERIES = ("osdi_handle_num_devices", "osdi_handle_setup_errors", "osdi_handle_node_mapping",
                  "osdi_handle_model_id")
CAPSULES = tuple(target.name for target in EVAL_TARGETS)


def is_empty(value):
    if isinstance(value, np.ndarray):
        return value.size == 0
    return value in ("", [], 0)


@pytest.fixture(scope="module")
def resistor(load):
    return load("resistor")


@pytest.fixture(scope="module")
def diode_model(model_path):
    return cj.load(model_path("diode"))


@SETTINGS
@given(model_id=u32_ids, idx=u64_ids, handle_id=u64_ids, bad=out_of_range)
def test_queries_answer_for_any_id(model_id, idx, handle_id, bad):
    known = 0 < model_id < 2**20
    for name in MODEL_QUERIES:
        result = getattr(corvel, name)(model_id)
        if not known:
            assert is_empty(result), (name, model_id, result)
        with pytest.raises(TypeError):
            getattr(corvel, name)(bad)
    for name in INDEXED_QUERIES:
        result = getattr(corvel, name)(model_id, idx)
        if not known or idx >= 2**20:
            assert is_empty(result), (name, model_id, idx, result)
        with pytest.raises(TypeError):
            getattr(corvel, name)(model_id, bad)
        with pytest.raises(TypeError):
            getattr(corvel, name)(bad, idx)
    for name in HANDLE_QUERIES:
        result = getattr(corvel, name)(handle_id)
        if handle_id == 0 or handle_id >= FAR:
            assert is_empty(result), (name, handle_id, result)
        with pytest.raises(TypeError):
            getattr(corvel, name)(bad)
    # Freeing only ids no one holds: unknown ids are ignored.
    corvel.osdi_free_handle(0)
    corvel.osdi_free_handle(handle_id | FAR)
    with pytest.raises(TypeError):
        corvel.osdi_free_handle(bad)
    for name in CAPSULES:
        assert type(getattr(corvel, name)()).__name__ == "PyCapsule"
    assert isinstance(corvel.get_last_error(), str)


@SETTINGS
@given(temperature=doubles, analysis=edge_ints(U32_MAX), version=st.none() | edge_ints(U32_MAX),
       simparams=st.dictionaries(st.text(max_size=6), doubles, max_size=3),
       model=st.none() | st.text(max_size=6), garbage_path=st.text(max_size=12))
def test_load_arguments(model_path, temperature, analysis, version, simparams, model, garbage_path):
    bad_names = any(name == "" or "\0" in name for name in simparams)
    for path in (model_path("resistor"), "/nonexistent/" + garbage_path):
        try:
            meta = corvel.load_osdi_library(path, version=version, temperature=temperature,
                                            analysis=analysis, simparams=simparams, model=model)
        except ValueError:
            assert bad_names
            continue
        assert not bad_names
        if path.startswith("/nonexistent/"):
            assert not meta.success and meta.model_id == 0
        if not meta.success:
            assert meta.model_id == 0
            assert corvel.get_last_error() != ""
    for bad in ({1: 1.0}, {"gmin": "x"}, [("gmin", 1.0)]):
        with pytest.raises(TypeError):
            corvel.load_osdi_library(model_path("resistor"), simparams=bad)
    with pytest.raises(TypeError):
        corvel.load_osdi_library(model_path("resistor"), analysis=-1)
    with pytest.raises(TypeError):
        corvel.load_osdi_library(model_path("resistor"), temperature="hot")


CANARY = 0x5A


def guarded(shape, fill=None, pad=64):
    """A float64 array inside a byte block whose margins hold a canary pattern."""
    count = int(np.prod(shape, dtype=np.int64))
    raw = np.full(count * 8 + 2 * pad, CANARY, dtype=np.uint8)
    inner = raw[pad:pad + count * 8].view(np.float64).reshape(shape)
    if fill is not None:
        inner[...] = fill
    return raw, inner


def intact(raw, pad=64):
    return bool((raw[:pad] == CANARY).all() and (raw[-pad:] == CANARY).all())


@st.composite
def setup_calls(draw, num_params):
    """(devices, row width, values, claimed device count) of an osdi_setup_batch call.

    The width is a row stride: any width is read as given. A width or count
    whose product with the other overflows or exceeds memory must be refused
    without reading; otherwise the claimed count matches the buffer. Not drawn:
    a width below 2^64 - 1 whose rows span more bytes than a size_t holds
    (2^60 + 1 for two devices), which the setup reads at wrapped addresses."""
    devices = draw(st.sampled_from([0, 1, 2, 33]) | st.integers(0, 40))
    width = draw(st.sampled_from([num_params, 0, num_params + 1, U64_MAX]))
    values = draw(st.lists(doubles, min_size=1, max_size=8))
    if width == 0:
        claimed = draw(st.sampled_from([devices, U64_MAX, 2**63]))
    elif width == U64_MAX:
        claimed = draw(st.sampled_from([2, 3, U64_MAX, 2**63]))
    else:
        claimed = devices
    return devices, width, values, claimed


@SETTINGS
@given(data=st.data(), model_id=u32_ids, rows=st.sampled_from([0, 1, 3, 32, 40]))
def test_raw_calls_write_only_their_results(core, resistor, data, model_id, rows):
    meta = resistor
    n, p, s = meta.num_nodes, meta.num_params, meta.num_states
    devices, width, values, claimed = data.draw(setup_calls(p))
    real_width = width if width != U64_MAX else 0
    raw_params, params = guarded((devices, real_width), np.resize(np.array(values), devices * real_width)
                                 .reshape(devices, real_width) if devices * real_width else None)
    before = params.copy()
    handle = corvel.osdi_setup_batch(meta.model_id, claimed, width, params.ctypes.data)
    assert intact(raw_params) and np.array_equal(params, before, equal_nan=True)
    try:
        if claimed >= 2**63 or width == U64_MAX:
            assert handle == 0
        if handle:
            event("handle set up")
            devices = corvel.osdi_handle_num_devices(handle)
            assert devices == claimed
            assert corvel.osdi_handle_model_id(handle) == meta.model_id
            assert corvel.osdi_handle_node_mapping(handle).shape[1:] in ((n,), (0,))
            assert isinstance(corvel.osdi_handle_setup_errors(handle), list)

        # Direct and handle evaluation into guarded result buffers.
        voltages = guarded((rows, n), data.draw(st.lists(doubles, min_size=n, max_size=n)))[1]
        row_params = guarded((rows, p), np.resize(np.array(values), rows * p).reshape(rows, p)
                             if rows * p else None)[1]
        old_state = guarded((rows, s), 0.0)[1]
        residual = data.draw(st.booleans())
        shapes = ([(rows, n), (rows, n), (rows, s)] if residual else
                  [(rows, n), (rows, n, n), (rows, n), (rows, n, n), (rows, s)])
        outputs = [guarded(shape, 7.0) for shape in shapes]
        use_id = data.draw(st.sampled_from([meta.model_id, model_id]))
        direct = core.batched_osdi_residual_eval_ffi if residual else core.batched_osdi_eval_ffi
        direct(use_id, rows, n, p, s, voltages.ctypes.data, row_params.ctypes.data,
               old_state.ctypes.data, *[o[1].ctypes.data for o in outputs])
        assert all(intact(raw) for raw, _ in outputs)
        if use_id != meta.model_id and (use_id == 0 or use_id >= 2**20):
            assert all((out == 7.0).all() for _, out in outputs), "a refused call wrote results"
        if handle:
            outputs = [guarded(shape, 7.0) for shape in shapes]
            on_handle = (core.batched_osdi_residual_eval_handle_ffi if residual
                         else core.batched_osdi_eval_handle_ffi)
            on_handle(handle, rows, n, s, voltages.ctypes.data, old_state.ctypes.data,
                      *[o[1].ctypes.data for o in outputs])
            assert all(intact(raw) for raw, _ in outputs)
            if rows == 0 or devices == 0 or rows % devices:
                assert all((out == 7.0).all() for _, out in outputs), "a refused call wrote results"
    finally:
        corvel.osdi_free_handle(handle)
    assert corvel.osdi_handle_num_devices(handle) == 0


@pytest.fixture(scope="module")
def resistor_handle(resistor):
    """A live one-device resistor batch, so that any number of rows fits it."""
    params = np.full((1, resistor.num_params), np.nan)
    handle = corvel.osdi_setup_batch(resistor.model_id, 1, resistor.num_params, params.ctypes.data)
    assert handle != 0
    yield handle
    corvel.osdi_free_handle(handle)


@settings(SETTINGS, max_examples=12)
@given(model_id=u32_ids, handle_id=u64_ids, rows=st.sampled_from([0, 1, 2]),
       width=st.sampled_from([0, 1, 2, 3]))
# Always among the cases: valid calls on the known model and the live handle,
# with one and with several rows, and an unknown handle.
@example(model_id=1, handle_id=1, rows=1, width=2)
@example(model_id=1, handle_id=1, rows=2, width=2)
@example(model_id=0, handle_id=FAR, rows=2, width=2)
def test_xla_refusals_are_errors(xla_call, resistor, resistor_handle, model_id, handle_id, rows, width):
    n, p, s = resistor.num_nodes, resistor.num_params, resistor.num_states
    voltages = jnp.zeros((rows, width))
    params = jnp.full((rows, p), jnp.nan)
    state = jnp.zeros((rows, s))
    if 0 < model_id < 2**20:  # maybe another test's model: take the one whose layout is known
        model_id = resistor.model_id
    unknown_model = model_id != resistor.model_id
    # A call whose results are all empty may never reach the handler: then
    # there is nothing to refuse.
    reaches = rows * width > 0 or rows * s > 0
    refused = reaches and (unknown_model or width != n)
    try:
        results = xla_call("direct", "full", model_id_buffer(model_id), voltages, params, state)
    except FFI_ERRORS:
        assert refused or width != n
    else:
        assert not refused
        assert all(out.size == 0 for out in results) or width == n
    live = 0 < handle_id < FAR  # maybe another test's handle: take this test's own
    if live:
        handle_id = resistor_handle
    refused = reaches and (not live or width != n)
    # A live handle with the model's width must be evaluated, for every row
    # count (one device per handle divides them all); an unknown handle or a
    # wrong width whose results are all empty may be refused or never reach
    # the handler.
    must_succeed = live and width == n
    try:
        results = xla_call("handle", "residual", handle_id_buffer(handle_id), voltages, state)
    except FFI_ERRORS:
        assert not must_succeed, "the handle call was refused although it is valid"
    else:
        assert not refused


JAX_ERRORS = (cj.CorvelError, KeyError, *FFI_ERRORS)


@SETTINGS
@given(lead=st.lists(st.integers(0, 3), max_size=2), width=st.sampled_from(["ok"] * 3 + [0, 1, 5]),
       param_width=st.sampled_from(["ok"] * 3 + [0, 4, 6]), fill=doubles,
       names=st.dictionaries(st.text(max_size=5), doubles, max_size=2),
       compact=st.booleans())
def test_jax_layer_shapes_and_values(diode_model, lead, width, param_width, fill, names, compact):
    model = diode_model
    width = model.num_nodes if width == "ok" else width
    try:
        params = model.params(1, names)
    except KeyError:
        assert any(name.lower() not in {k.lower() for k in model.param_names} for name in names)
        params = model.params(1)
    columns = model.num_params if param_width == "ok" else param_width
    params = np.resize(params, (*lead, columns)) if columns else np.zeros((*lead, 0))
    voltages = np.full((*lead, width), fill)
    expected_ok = width == model.num_nodes and len(lead) > 0 and columns == model.num_params
    try:
        result = model.evaluate(voltages, params, compact=compact)
    except JAX_ERRORS:
        assert not expected_ok or 0 in lead
    else:
        event("model evaluated")
        assert width == model.num_nodes and columns == model.num_params
        assert result.currents.shape == (*lead, model.num_nodes)
    try:
        residual = model.residual(voltages, params)
    except JAX_ERRORS:
        assert not expected_ok or 0 in lead
    else:
        assert residual.currents.shape == (*lead, model.num_nodes)
    with pytest.raises(KeyError):
        model.param_index("\0no such parameter")


@SETTINGS
@given(devices=st.integers(0, 3), shards=st.sampled_from([1, 1, 1, 2, 0]),
       rows=st.sampled_from(["ok"] * 3 + [0, 4]), extra=st.sampled_from([(), (2,)]), fill=doubles,
       width=st.sampled_from(["ok"] * 3 + [0, 2]), state_width=st.sampled_from([None, None, 0, 1]),
       compact=st.booleans())
def test_jax_batches(diode_model, devices, shards, rows, extra, fill, width, state_width, compact):
    model = diode_model
    rows = devices if rows == "ok" else rows
    width = model.num_nodes if width == "ok" else width
    params = np.full((devices, model.num_params), fill)
    try:
        batch = model.prepare(params, shards=shards, allow_setup_errors=True)
    except cj.CorvelError:
        assert devices == 0 or shards == 0 or devices % shards
        return
    assert batch.num_devices == devices
    try:
        voltages = np.full((*extra, rows, width), fill)
        state = None if state_width is None else np.zeros((*extra, rows, state_width))
        try:
            result = batch.evaluate(voltages, state, compact=compact)
        except JAX_ERRORS:
            assert (rows != devices or width != model.num_nodes or shards > 1
                    or (state_width is not None and state_width != model.num_states))
        else:
            event("batch evaluated")
            assert result.currents.shape == (*extra, rows, model.num_nodes)
            assert result.new_state.shape == (*extra, rows, model.num_states)
    finally:
        batch.free()
    assert batch.freed
    with pytest.raises(cj.CorvelError):
        batch.evaluate(np.zeros((devices, model.num_nodes)))
    batch.free()

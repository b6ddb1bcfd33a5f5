"""Every XLA FFI handler of the table of evaluation targets, called from
jitted JAX code through jax.ffi.

Each evaluation is checked bit for bit against the core's C entry point called
directly (through ctypes) on the same inputs, so a handler that swaps, drops
or misreads a buffer or an extent is caught. The refusals are checked through
the errors JAX raises in Python.
"""

import re
import threading

import numpy as np
import pytest

import jax.numpy as jnp

import corvel
from conftest import (
    FFI_ERRORS,
    HANDLE_WIDTH_MESSAGE,
    MODEL_WIDTH_MESSAGE,
    TARGETS,
    VARIANTS,
    exactly_invalid_argument,
    handle_id_buffer,
    model_id_buffer,
    reference_eval,
    reference_eval_handle,
    result_index,
    result_names,
    result_shapes,
)


def model_params(name: str, devices: int, seed: int = 0) -> np.ndarray:
    """Parameter rows that make the devices of a batch differ from each other."""
    rng = np.random.default_rng(seed)
    u = rng.uniform
    if name == "resistor":  # r, m
        return np.column_stack([u(100.0, 1e4, devices), rng.choice([1.0, 2.5, np.nan], devices)])
    if name == "diode":  # is, n, rs, cj0, area; rs = 0 collapses (a, ai)
        return np.column_stack([u(1e-15, 1e-13, devices), u(1.0, 2.0, devices),
                                rng.choice([0.0, 5.0, 50.0], devices), u(1e-13, 1e-12, devices),
                                u(0.5, 2.0, devices)])
    if name == "collapse":  # mask: which collapsible pairs collapse
        return rng.integers(0, 32, devices).astype(np.float64)[:, None]
    if name == "probe":  # rval, ival, sval, opv, inst_r, inst_i
        nan = np.full(devices, np.nan)
        return np.column_stack([u(1.0, 10.0, devices), nan, nan, nan, u(0.0, 5.0, devices), nan])
    if name == "smooth_state":  # k, vt0, c, lvl, tag, w; its next state is its voltage
        nan = np.full(devices, np.nan)
        return np.column_stack([u(1.0, 3.0, devices), u(0.2, 0.6, devices), nan, nan, nan,
                                u(0.5e-6, 2e-6, devices)])
    raise AssertionError(name)


def voltages_for(num_nodes: int, rows: int, seed: int = 1) -> np.ndarray:
    return np.random.default_rng(seed).uniform(-0.3, 0.7, (rows, num_nodes))


def assert_bitwise_equal(actual, expected):
    assert len(actual) == len(expected)
    for index, (a, e) in enumerate(zip(actual, expected)):
        assert a.shape == e.shape and a.dtype == e.dtype, f"result {index}"
        # Bit for bit: NaN where the model gives a value as NaN must match too.
        assert a.tobytes() == e.tobytes(), f"result {index} differs"


# --------------------------------------------------------------------------
# Evaluation


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("states", [0, 2])
@pytest.mark.parametrize("name", ["resistor", "diode", "collapse", "probe"])
def test_direct_evaluation_matches_core(load, core, xla_call, name, states, variant):
    meta = load(name)
    devices = 7
    params = model_params(name, devices)
    voltages = voltages_for(meta.num_nodes, devices)
    old_state = np.random.default_rng(2).uniform(1.0, 2.0, (devices, states))

    results = xla_call("direct", variant, model_id_buffer(meta.model_id), voltages, params, old_state)

    expected = reference_eval(core, meta.model_id, voltages, params, old_state, variant=variant)
    assert_bitwise_equal(results, expected)
    if "new_state" in result_names("direct", variant):  # noise targets write densities only
        # new_state is what the model wrote as its next state: the probe's 42
        # and 43 (it keeps two states), nothing from the other models.
        new_state = results[result_index("direct", variant, "new_state")]
        written = np.tile([42.0, 43.0][:states], (devices, 1)) if name == "probe" else np.zeros((devices, states))
        np.testing.assert_array_equal(new_state, written)


def test_direct_evaluation_follows_device_rows(load, xla_call):
    # Resistors with their own r and m per row: row d of every result is device d.
    meta = load("resistor")
    r = np.array([100.0, 250.0, 1e3, 4e3])
    m = np.array([1.0, 2.0, np.nan, 0.5])
    voltages = np.array([[1.0, 0.0], [0.5, -0.5], [2.0, 1.0], [-1.0, 3.0]])
    currents, conductances, charges, capacitances, new_state = xla_call(
        "direct", "full", model_id_buffer(meta.model_id), voltages, np.column_stack([r, m]),
        np.zeros((4, 0)))

    g = np.where(np.isnan(m), 1.0, m) / r
    current = g * (voltages[:, 0] - voltages[:, 1])
    np.testing.assert_array_equal(currents, np.column_stack([current, -current]))
    np.testing.assert_array_equal(conductances, np.stack([[[x, -x], [-x, x]] for x in g]))
    assert not charges.any() and not capacitances.any()
    assert new_state.shape == (4, 0)


# smooth_state writes a state of its own per row: each set of rows must get its own.
@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("name", ["diode", "smooth_state"])
def test_handle_evaluation_matches_core_and_direct_evaluation(load, core, xla_call, make_handle, name,
                                                              variant):
    meta = load(name)
    devices, repeats = 3, 3
    params = model_params(name, devices, seed=5)
    handle = make_handle(meta.model_id, params)
    rows = devices * repeats
    voltages = voltages_for(meta.num_nodes, rows, seed=6)
    old_state = np.full((rows, 1), 9.0)

    results = xla_call("handle", variant, handle_id_buffer(handle), voltages, old_state)

    assert_bitwise_equal(results, reference_eval_handle(core, handle, voltages, old_state, variant=variant))
    # Row r evaluates device r mod devices, exactly as direct evaluation of that device does.
    direct = reference_eval(core, meta.model_id, voltages, np.tile(params, (repeats, 1)), old_state,
                            variant=variant)
    same = [direct[result_index("direct", variant, name)] for name in result_names("handle", variant)]
    assert_bitwise_equal(results, same)


def test_handle_evaluation_repeats_devices(load, xla_call, make_handle):
    meta = load("diode")
    handle = make_handle(meta.model_id, model_params("diode", 2, seed=3))
    once = voltages_for(meta.num_nodes, 2, seed=4)
    results = xla_call("handle", "full", handle_id_buffer(handle), np.tile(once, (3, 1)), np.zeros((6, 0)))
    for out in results[:4]:
        np.testing.assert_array_equal(out[0:2], out[2:4])
        np.testing.assert_array_equal(out[0:2], out[4:6])


# A model call takes the first element of its id buffer; a handle call
# evaluates every handle it is given (each on its own block of rows), so an
# unknown handle among them refuses the call instead of being skipped.
def test_first_model_id_counts_and_every_handle_id_counts(load, core, xla_call, make_handle):
    meta = load("resistor")
    params = model_params("resistor", 2)
    voltages = voltages_for(meta.num_nodes, 2)
    state = np.zeros((2, 0))
    ids = jnp.asarray([meta.model_id, 0xFFFFFFFF, 0], dtype=jnp.uint32)
    assert_bitwise_equal(xla_call("direct", "full", ids, voltages, params, state),
                         reference_eval(core, meta.model_id, voltages, params, state))
    handle = make_handle(meta.model_id, params)
    ids = jnp.asarray([handle, 2**64 - 1], dtype=jnp.uint64)
    with pytest.raises(FFI_ERRORS, match=exactly_invalid_argument(f"OSDI handle id {2**64 - 1} is unknown or freed")):
        xla_call("handle", "full", ids, np.tile(voltages, (2, 1)), np.zeros((4, 0)))
    other = make_handle(meta.model_id, model_params("resistor", 2, seed=7))
    ids = jnp.asarray([handle, other], dtype=jnp.uint64)
    together = xla_call("handle", "full", ids, np.tile(voltages, (2, 1)), np.zeros((4, 0)))
    apart = [np.concatenate(pair) for pair in zip(reference_eval_handle(core, handle, voltages, state),
                                                   reference_eval_handle(core, other, voltages, state))]
    assert_bitwise_equal(together, apart)


def test_concurrent_calls_from_several_threads(load, core, xla_call):
    meta = load("diode")
    batches = [(voltages_for(meta.num_nodes, 40, seed=s), model_params("diode", 40, seed=s)) for s in range(4)]
    results = [None] * len(batches)

    def work(index):
        voltages, params = batches[index]
        results[index] = xla_call("direct", "full", model_id_buffer(meta.model_id), voltages, params,
                                  np.zeros((40, 0)))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(batches))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for (voltages, params), got in zip(batches, results):
        assert got is not None
        assert_bitwise_equal(got, reference_eval(core, meta.model_id, voltages, params, np.zeros((40, 0))))


@pytest.mark.parametrize("kind", ["direct", "handle"])
def test_thread_pool_and_serial_runs_agree(load, xla_call, make_handle, monkeypatch, kind):
    meta = load("collapse")
    params = model_params("collapse", 48)
    voltages = voltages_for(meta.num_nodes, 48)
    state = np.zeros((48, 2))
    if kind == "direct":
        args = (model_id_buffer(meta.model_id), voltages, params, state)
    else:
        args = (handle_id_buffer(make_handle(meta.model_id, params)), voltages, state)
    runs = []
    for threshold in ("1", "100000"):  # everything on the pool, then everything serial
        monkeypatch.setenv("TAVRI_PARALLEL_THRESHOLD", threshold)
        runs.append(xla_call(kind, "full", *args))
    assert_bitwise_equal(runs[0], runs[1])


# --------------------------------------------------------------------------
# Refusals

# A noise call on these models (they have no noise sources) has only empty
# results, and XLA does not run a custom call whose results are all empty:
# the noise targets' refusals are checked on the noise model in
# test_noise.py, and on hand-built call frames in test_call_frames.cpp.
REFUSAL_VARIANTS = [variant for variant in VARIANTS if variant != "noise"]


@pytest.mark.parametrize("variant", REFUSAL_VARIANTS)
@pytest.mark.parametrize("delta", [-1, 1])
@pytest.mark.parametrize("kind", ["direct", "handle"])
def test_voltage_width_must_equal_node_count(load, xla_call, make_handle, kind, variant, delta):
    meta = load("diode")
    params = model_params("diode", 2)
    voltages = voltages_for(meta.num_nodes + delta, 2)
    state = np.zeros((2, 0))
    if kind == "direct":
        call = ("direct", variant, model_id_buffer(meta.model_id), voltages, params, state)
        message = MODEL_WIDTH_MESSAGE
    else:
        call = ("handle", variant, handle_id_buffer(make_handle(meta.model_id, params)), voltages, state)
        message = HANDLE_WIDTH_MESSAGE
    with pytest.raises(FFI_ERRORS, match=exactly_invalid_argument(message)):
        xla_call(*call)


@pytest.mark.parametrize("variant", REFUSAL_VARIANTS)
def test_unknown_model_is_refused_by_width_check(xla_call, variant):
    with pytest.raises(FFI_ERRORS, match=exactly_invalid_argument(MODEL_WIDTH_MESSAGE)):
        xla_call("direct", variant, model_id_buffer(0xFFFFFFFF), np.zeros((2, 3)), np.zeros((2, 1)),
                 np.zeros((2, 0)))


# With zero-wide voltages an unknown id passes the width check (0 = 0); the
# core would write nothing, so the handler must not report success.
@pytest.mark.parametrize("variant", REFUSAL_VARIANTS)
@pytest.mark.parametrize("model_id", [0, 0xFFFFFFFF])
def test_unknown_model_with_zero_width_voltages_is_refused(xla_call, variant, model_id):
    with pytest.raises(FFI_ERRORS, match=exactly_invalid_argument(f"OSDI unknown model id {model_id}")):
        xla_call("direct", variant, model_id_buffer(model_id), np.zeros((2, 0)), np.zeros((2, 1)),
                 np.zeros((2, 3)))


@pytest.mark.parametrize("variant", REFUSAL_VARIANTS)
def test_model_without_nodes_is_evaluated(load, xla_call, variant):
    meta = load("empty_model")
    results = xla_call("direct", variant, model_id_buffer(meta.model_id), np.zeros((2, 0)),
                       np.zeros((2, 1)), np.full((2, 3), 5.0))
    assert [r.shape for r in results] == result_shapes(variant, 2, 0, 3)
    if "new_state" in result_names("direct", variant):
        np.testing.assert_array_equal(results[result_index("direct", variant, "new_state")], np.zeros((2, 3)))


@pytest.mark.parametrize("variant", REFUSAL_VARIANTS)
@pytest.mark.parametrize("freed", [True, False], ids=["freed", "never-issued"])
def test_unknown_or_freed_handle_is_refused_as_such(load, xla_call, variant, freed):
    meta = load("resistor")
    if freed:
        params = model_params("resistor", 2)
        handle = corvel.osdi_setup_batch(meta.model_id, 2, 2, params.ctypes.data)
        corvel.osdi_free_handle(handle)
    else:
        handle = 2**64 - 1
    with pytest.raises(FFI_ERRORS, match=exactly_invalid_argument(f"OSDI handle id {handle} is unknown or freed")):
        xla_call("handle", variant, handle_id_buffer(handle), np.zeros((2, meta.num_nodes)), np.zeros((2, 0)))


@pytest.mark.parametrize("variant", REFUSAL_VARIANTS)
@pytest.mark.parametrize("handle_devices, rows", [(2, 3), (2, 1), (3, 8), (0, 2)])
def test_handle_rows_must_be_positive_multiple_of_devices(load, xla_call, variant, handle_devices, rows):
    meta = load("resistor")
    params = model_params("resistor", max(handle_devices, 1))[:handle_devices]
    handle = corvel.osdi_setup_batch(meta.model_id, handle_devices, 2, params.ctypes.data)
    try:
        assert corvel.osdi_handle_num_devices(handle) == handle_devices
        message = ("OSDI voltage rows must be a positive multiple of handle.num_devices: "
                   f"got {rows} rows for handle.num_devices={handle_devices}")
        with pytest.raises(FFI_ERRORS, match=exactly_invalid_argument(message)):
            xla_call("handle", variant, handle_id_buffer(handle), np.zeros((rows, meta.num_nodes)),
                     np.zeros((rows, 0)))
    finally:
        corvel.osdi_free_handle(handle)


# Each case changes one buffer of an otherwise valid call: (case id, kinds it
# applies to, buffer, new shape, the whole message; "{id}" stands for "model"
# or "handle").
_D, _N, _S = 2, 3, 1  # rows, diode nodes, states of the valid call
_ROWS = f"must be a matrix with one row per voltage row ({_D} rows), got shape"
SHAPE_REFUSALS = [
    ("empty-id", {"direct", "handle"}, "id", (0,), "OSDI {id} id buffer is empty"),
    ("voltages-rank-1", {"direct", "handle"}, "voltages", (_N,),
     "OSDI voltages must be a matrix (devices x nodes), got shape (3,)"),
    ("voltages-rank-3", {"direct", "handle"}, "voltages", (_D, _N, 1),
     "OSDI voltages must be a matrix (devices x nodes), got shape (2, 3, 1)"),
    ("params-rows", {"direct"}, "params", (_D + 1, 5), f"OSDI params {_ROWS} (3, 5)"),
    ("params-rank-1", {"direct"}, "params", (5,), f"OSDI params {_ROWS} (5,)"),
    ("old-state-rows", {"direct", "handle"}, "old_state", (_D - 1, _S), f"OSDI old_state {_ROWS} (1, 1)"),
    ("old-state-rank-1", {"direct", "handle"}, "old_state", (_S,), f"OSDI old_state {_ROWS} (1,)"),
]


def _wrong_shapes(shape):
    """Shapes that differ from a result shape in one extent, or in rank."""
    yield shape[:-1] + (shape[-1] + 1,)
    yield (shape[0] + 1,) + shape[1:]
    yield shape[:-2] + (shape[-2] * shape[-1],) if len(shape) == 3 else shape + (1,)


def _valid_call(kind, variant, load, make_handle):
    meta = load("diode")
    assert meta.num_nodes == _N
    params = model_params("diode", _D)
    buffers = {"voltages": voltages_for(_N, _D), "params": params, "old_state": np.zeros((_D, _S))}
    if kind == "direct":
        buffers["id"] = model_id_buffer(meta.model_id)
        order = ["id", "voltages", "params", "old_state"]
    else:
        buffers["id"] = handle_id_buffer(make_handle(meta.model_id, params))
        order = ["id", "voltages", "old_state"]
    pairs = (len(corvel.get_resist_jac_pairs(meta.model_id)), len(corvel.get_react_jac_pairs(meta.model_id)))
    opvars = len(corvel.get_opvar_names(meta.model_id)) if variant == "opvar" else 0
    return buffers, order, result_shapes(variant, _D, _N, _S, kind, pairs, opvars)


@pytest.mark.parametrize("variant", REFUSAL_VARIANTS)
@pytest.mark.parametrize("kind, case", [(kind, case) for case in SHAPE_REFUSALS for kind in sorted(case[1])],
                         ids=[f"{kind}-{case[0]}" for case in SHAPE_REFUSALS for kind in sorted(case[1])])
def test_operand_shape_refusals(load, xla_call, make_handle, kind, variant, case):
    _, _, buffer, shape, text = case
    buffers, order, results = _valid_call(kind, variant, load, make_handle)
    dtype = buffers[buffer].dtype
    buffers[buffer] = jnp.zeros(shape, dtype=dtype)
    message = text.format(id="model" if kind == "direct" else "handle")
    with pytest.raises(FFI_ERRORS, match=exactly_invalid_argument(message)):
        xla_call(kind, variant, *[buffers[name] for name in order], results=results)


@pytest.mark.parametrize("variant", REFUSAL_VARIANTS)
@pytest.mark.parametrize("kind", ["direct", "handle"])
def test_result_shape_refusals(load, xla_call, make_handle, kind, variant):
    buffers, order, results = _valid_call(kind, variant, load, make_handle)
    operands = [buffers[name] for name in order]
    xla_call(kind, variant, *operands, results=results)  # the valid call itself passes
    for index, name in enumerate(result_names(kind, variant)):
        for wrong in _wrong_shapes(results[index]):
            changed = list(results)
            changed[index] = wrong
            message = f"OSDI result {name} must have shape {tuple(results[index])}, got shape {tuple(wrong)}"
            with pytest.raises(FFI_ERRORS, match=exactly_invalid_argument(message)):
                xla_call(kind, variant, *operands, results=changed)


# These texts are the XLA FFI binding layer's own, not ours: only their
# gist is checked.
@pytest.mark.parametrize("kind, variant, change, text", [
    ("direct", "full", "u64-id", "Wrong buffer dtype"),
    ("handle", "full", "u32-id", "Wrong buffer dtype"),
    ("direct", "residual", "f32-voltages", "Wrong buffer dtype"),
    ("direct", "residual", "full-results", "Wrong number of results"),
    ("handle", "full", "residual-results", "Wrong number of results"),
])
def test_binding_layer_refusals(load, xla_call, make_handle, kind, variant, change, text):
    buffers, order, results = _valid_call(kind, variant, load, make_handle)
    if change.endswith("-id"):
        buffers["id"] = buffers["id"].astype(jnp.uint64 if change == "u64-id" else jnp.uint32)
    elif change == "f32-voltages":
        buffers["voltages"] = jnp.asarray(buffers["voltages"], dtype=jnp.float32)
    else:
        results = result_shapes("full" if change == "full-results" else "residual", _D, _N, _S)
    with pytest.raises(FFI_ERRORS, match=re.escape(text)):
        xla_call(kind, variant, *[buffers[name] for name in order], results=results)


# Every target that returns a per-device status, on the pool (rows well past
# the parallel threshold): row d's status is the flags its own device's eval
# returned. The varactor limits (0x1) where |V(a) - V(b)| > 10, so a status
# written to another row shows; both paths share the core, so the expected
# flags come from the voltages, not from the C entry point.
STATUS_TARGETS = [key for key, target in TARGETS.items()
                  if "status" in [name for name, _, _ in target.results]]


@pytest.mark.parametrize("kind, variant", STATUS_TARGETS, ids=["-".join(key) for key in STATUS_TARGETS])
@pytest.mark.parametrize("threshold", ["1", "100000"], ids=["pool", "serial"])
def test_status_of_each_row_is_its_own_device(model_path, xla_call, make_handle, monkeypatch, kind, variant,
                                              threshold):
    monkeypatch.setenv("TAVRI_PARALLEL_THRESHOLD", threshold)
    meta = corvel.load_osdi_library(model_path("revisions_04_352"))
    assert meta.success
    rows = 97
    swing = np.where(np.random.default_rng(11).random(rows) < 0.4, 20.0, 1.0)
    voltages = np.column_stack([swing, np.zeros(rows), np.zeros(rows)])
    params = np.full((rows, meta.num_params), np.nan)
    old_state = np.zeros((rows, meta.num_states))
    if kind == "direct":
        results = xla_call(kind, variant, model_id_buffer(meta.model_id), voltages, params, old_state)
    else:
        handle = make_handle(meta.model_id, params)
        results = xla_call(kind, variant, handle_id_buffer(handle), voltages, old_state)
    status = results[result_index(kind, variant, "status")]
    np.testing.assert_array_equal(status, np.where(swing > 10, 1, 0).astype(np.uint32))

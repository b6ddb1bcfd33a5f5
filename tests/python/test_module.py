"""The Python functions of corvel: loading, queries, handles, diagnostics,
capsules, argument conversion and the ModelMetadata class.

Where a function converts a core result, the expected value comes from the
core's C entry point (called through ctypes on the same module) or from the
documented structure of the test models.
"""

import ctypes
import math
import pathlib
import threading
import types

import numpy as np
import pytest

import corvel
from conftest import EVAL_TARGETS, reference_eval

# The C interface's named values, without their CORVEL_ prefix.
CONSTANTS = [
    "LIMIT_OFF", "LIMIT_ON", "LIMIT_FIRST",
    "EVAL_LIM", "EVAL_FATAL", "EVAL_FINISH", "EVAL_STOP", "EVAL_SETUP_ERROR",
    "PARAM_TYPE_MASK", "PARAM_TYPE_REAL", "PARAM_TYPE_INT", "PARAM_TYPE_STR",
    "PARAM_KIND_MASK", "PARAM_KIND_MODEL", "PARAM_KIND_INST", "PARAM_KIND_OPVAR",
    "OUTPUTS_DENSE", "OUTPUTS_RESIDUAL", "OUTPUTS_COMPACT", "OUTPUTS_RESIDUAL_COMPACT",
    "OUTPUTS_OPVAR", "OUTPUTS_SENS", "OUTPUTS_RESIDUAL_SENS", "OUTPUTS_NOISE",
]
# The module's names by concept, each in definition order: constants and
# output sets, the C headers, loading, the targets, handles, queries and the
# lockstep LU.
FUNCTIONS = [
    *CONSTANTS, "output_sets", "get_include", "get_library",
    "ModelMetadata", "load_osdi_library", "dump_model_info", "get_last_error",
    *[target.name for target in EVAL_TARGETS], "EvalTarget", "eval_targets", "extent_sizing", "model_extent",
    "registrations",
    "osdi_setup_batch", "osdi_free_handle", "osdi_handle_num_devices",
    "osdi_handle_setup_errors", "osdi_handle_node_mapping", "osdi_handle_model_id",
    "get_resistive_mask", "get_resist_jac_pairs",
    "get_react_jac_pairs", "get_collapsible_pairs", "get_param_flags", "get_param_name", "get_param_names",
    "get_model_name", "get_node_names",
    "get_param_aliases", "get_param_units",
    "get_param_description", "get_param_defaults", "get_noise_source_names", "get_noise_source_pairs", "get_opvar_names", "get_opvar_units", "get_opvar_descriptions",
    "lockstep_plan", "lockstep_free", "lockstep_num_entries", "lockstep_solve_target",
]
METADATA_FIELDS = ["model_id", "num_pins", "num_nodes", "num_params", "num_states", "osdi_version", "success"]
UNKNOWN_MODEL = 0xFFFFFFFF


def in_fresh_thread(function):
    """Runs function on a new thread (with its own last-error text) and returns its result."""
    outcome = {}

    def run():
        try:
            outcome["value"] = function()
        except BaseException as error:  # re-raised on the calling thread
            outcome["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


def core_last_error(core) -> str:
    size = core.get_last_osdi_error(None, 0)
    buffer = ctypes.create_string_buffer(size)
    core.get_last_osdi_error(buffer, size)
    return buffer.raw[:size].decode()


# The definition order is part of the module's documented interface: the
# generated stubs and help(corvel) list the functions in it.
def test_module_defines_its_functions_in_order():
    assert corvel.__doc__ == "OSDI Batched Evaluator for JAX"
    # Submodules (corvel.jax, once imported) are no part of the extension.
    public = [name for name, value in vars(corvel).items()
              if not name.startswith("_") and not isinstance(value, types.ModuleType)]
    assert public == FUNCTIONS
    # Each constant is the C header's value (test_package builds C code against it).
    assert all(isinstance(getattr(corvel, name), int) for name in CONSTANTS)


# --------------------------------------------------------------------------
# Loading


def probe_report(core, meta) -> np.ndarray:
    """What the probe model saw at setup and evaluation (its currents row)."""
    params = np.full((1, meta.num_params), np.nan)
    currents = reference_eval(core, meta.model_id, np.zeros((1, meta.num_nodes)), params,
                              np.zeros((1, 0)), residual=True)[0]
    return currents[0]


ANALYSIS_BITS = {0: 0x8800, 1: 0x9000, 2: 0x2000}


@pytest.mark.parametrize("kwargs, temperature, analysis, gmin, count", [
    ({}, 300.0, 1, -1.0, 0),
    ({"temperature": 350.5, "analysis": 0}, 350.5, 0, -1.0, 0),
    ({"version": 4, "temperature": 1, "analysis": 2, "simparams": {"gmin": 1e-12}}, 1.0, 2, 1e-12, 1),
    ({"simparams": {"b": 2.0, "gmin": 1, "\u00e9": -3.5, "Z": 0.0}}, 300.0, 1, 1.0, 4),
], ids=["defaults", "temperature-dc", "transient-gmin", "several-simparams"])
def test_load_arguments_reach_the_model(model_path, core, kwargs, temperature, analysis, gmin, count):
    meta = corvel.load_osdi_library(model_path("probe"), **kwargs)
    assert [getattr(meta, field) for field in METADATA_FIELDS[1:]] == [10, 10, 6, 2, 4, True]
    assert meta.model_id > 0
    report = probe_report(core, meta)
    assert int(report[0]) & ~0xF == ANALYSIS_BITS[analysis]
    assert report[1] == temperature
    assert report[2] == gmin
    assert report[3] == count
    assert report[8] == 0, "the probe noticed a misuse"


@pytest.mark.parametrize("simparams", [{"": 1.0}, {"a\0b": 1.0}, {"ok": 1.0, "\0": 2.0}],
                         ids=["empty", "nul-inside", "nul-alone"])
def test_bad_simulator_parameter_names_raise_before_loading(load, model_path, simparams):
    before = load("resistor")
    with pytest.raises(ValueError) as excinfo:
        corvel.load_osdi_library(model_path("resistor"), simparams=simparams)
    assert str(excinfo.value) == "Simulator parameter names must be nonempty and contain no NUL"
    assert load("resistor").model_id == before.model_id + 1, "a refused call must not load anything"


@pytest.mark.parametrize("kwargs, message", [
    ({"path": "/nonexistent/libmodel.so"},
     "OSDI load error for '/nonexistent/libmodel.so': "),
    ({"version": 5}, "OSDI: version V05 not yet implemented"),
    ({"version": 7}, "OSDI: unknown version 7"),
    ({"analysis": 3}, "OSDI: unknown analysis mode"),
    ({"temperature": 0.0}, "OSDI: temperature must be finite and positive (kelvin)"),
    ({"temperature": -1.0}, "OSDI: temperature must be finite and positive (kelvin)"),
    ({"temperature": math.nan}, "OSDI: temperature must be finite and positive (kelvin)"),
    ({"temperature": math.inf}, "OSDI: temperature must be finite and positive (kelvin)"),
    ({"simparams": {"gmin": math.inf}}, "OSDI: invalid simulator parameter"),
    ({"simparams": {"a": 1.0, "gmin": math.nan}}, "OSDI: invalid simulator parameter"),
    ({"path": "{resistor}\0.missing"}, "OSDI: path contains a NUL character"),
], ids=["missing-file", "version-5", "version-7", "analysis", "temperature-0", "temperature-negative",
        "temperature-nan", "temperature-inf", "simparam-inf", "simparam-nan", "nul-in-path"])
def test_failed_load_returns_zero_metadata_and_records_message(model_path, core, capfd, kwargs, message):
    kwargs = dict(kwargs)
    kwargs["path"] = kwargs.get("path", model_path("resistor")).format(resistor=model_path("resistor"))

    def attempt():
        meta = corvel.load_osdi_library(**kwargs)
        return meta, corvel.get_last_error(), core_last_error(core)

    meta, text, c_text = in_fresh_thread(attempt)
    assert [getattr(meta, field) for field in METADATA_FIELDS] == [0, 0, 0, 0, 0, 0, False]
    assert text.startswith(message)
    if not message.endswith(": "):
        assert text == message
    assert text == c_text
    assert capfd.readouterr().err.splitlines()[-1] == text


def test_last_error_is_per_thread_and_not_cleared(model_path):
    def run():
        fresh = corvel.get_last_error()
        corvel.load_osdi_library("/nonexistent/first.so")
        failed = corvel.get_last_error()
        assert corvel.load_osdi_library(model_path("resistor")).success
        return fresh, failed, corvel.get_last_error()

    fresh, failed, after_success = in_fresh_thread(run)
    assert fresh == ""
    assert failed.startswith("OSDI load error for '/nonexistent/first.so'")
    assert after_success == failed, "a successful load must not clear the text"
    # Another thread's failures are not this thread's.
    assert in_fresh_thread(corvel.get_last_error) == ""


def test_bundled_demo_model_loads():
    package = pathlib.Path(corvel.__file__).parent
    meta = corvel.load_osdi_library(str(package / "models" / "diode.osdi"))
    assert meta.success, corvel.get_last_error()
    assert (meta.num_pins, meta.num_nodes, meta.num_params) == (2, 3, 5)


# --------------------------------------------------------------------------
# Argument conversion


def _path():
    return "/nonexistent/libmodel.so"


TYPE_ERRORS = [
    ("load-bytes-path", lambda: corvel.load_osdi_library(_path().encode())),
    ("load-none-path", lambda: corvel.load_osdi_library(None)),
    ("load-negative-version", lambda: corvel.load_osdi_library(_path(), version=-1)),
    ("load-huge-version", lambda: corvel.load_osdi_library(_path(), version=2**32)),
    ("load-huge-analysis", lambda: corvel.load_osdi_library(_path(), analysis=2**32)),
    ("load-str-temperature", lambda: corvel.load_osdi_library(_path(), temperature="hot")),
    ("load-int-key", lambda: corvel.load_osdi_library(_path(), simparams={1: 2.0})),
    ("load-bytes-key", lambda: corvel.load_osdi_library(_path(), simparams={b"gmin": 2.0})),
    ("load-str-value", lambda: corvel.load_osdi_library(_path(), simparams={"gmin": "x"})),
    ("load-list-simparams", lambda: corvel.load_osdi_library(_path(), simparams=[("gmin", 1.0)])),
    ("setup-negative-devices", lambda: corvel.osdi_setup_batch(1, -1, 1, 0)),
    ("setup-huge-address", lambda: corvel.osdi_setup_batch(1, 1, 1, 2**64)),
    ("setup-huge-model", lambda: corvel.osdi_setup_batch(2**32, 1, 1, 0)),
    ("free-negative-handle", lambda: corvel.osdi_free_handle(-1)),
    ("free-huge-handle", lambda: corvel.osdi_free_handle(2**64)),
    ("count-huge-handle", lambda: corvel.osdi_handle_num_devices(2**64)),
    ("name-negative-index", lambda: corvel.get_param_name(1, -1)),
    ("name-huge-index", lambda: corvel.get_param_name(1, 2**64)),
    ("flags-float-id", lambda: corvel.get_param_flags(1.0)),
]
for _name in ["dump_model_info", "get_resistive_mask", "get_resist_jac_pairs", "get_react_jac_pairs",
              "get_collapsible_pairs", "get_param_flags", "get_param_names", "get_model_name",
              "get_node_names"]:
    for _bad in (-1, 2**32):
        TYPE_ERRORS.append((f"{_name}({_bad})", lambda f=getattr(corvel, _name), bad=_bad: f(bad)))
    TYPE_ERRORS.append((f"{_name}(str)", lambda f=getattr(corvel, _name): f("1")))


@pytest.mark.parametrize("call", [case[1] for case in TYPE_ERRORS], ids=[case[0] for case in TYPE_ERRORS])
def test_bad_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_type_errors_leave_the_core_alone(load, capfd):
    before = load("resistor")
    for _, call in TYPE_ERRORS:
        pytest.raises(TypeError, call)
    assert load("resistor").model_id == before.model_id + 1
    assert capfd.readouterr().err == "", "no core function may run for a refused argument"


# --------------------------------------------------------------------------
# ModelMetadata


def test_model_metadata_is_a_read_only_record(load):
    meta = load("diode")
    assert isinstance(meta, corvel.ModelMetadata)
    assert all(type(getattr(meta, field)) is int for field in METADATA_FIELDS[:-1])
    assert meta.success is True
    for field in METADATA_FIELDS:
        with pytest.raises(AttributeError):
            setattr(meta, field, 0)
    with pytest.raises(TypeError):
        corvel.ModelMetadata()


# --------------------------------------------------------------------------
# Queries


def raw_list(core, query: str, model_id: int, ctype, per_element: int = 1) -> list:
    count = getattr(core, f"get_{query}_len")(model_id)
    buffer = (ctype * (count * per_element))()
    if count:
        getattr(core, f"get_{query}_ffi")(model_id, buffer)
    return list(buffer)


def raw_name(core, model_id: int, idx: int) -> bytes:
    size = core.get_param_name_len(model_id, idx)
    buffer = ctypes.create_string_buffer(size)
    if size:
        core.get_param_name_ffi(model_id, idx, buffer)
    return buffer.raw[:size]


def raw_text(core, query: str, model_id: int, *idx: int) -> bytes:
    size = getattr(core, f"get_{query}_len")(model_id, *idx)
    buffer = ctypes.create_string_buffer(size)
    if size:
        getattr(core, f"get_{query}_ffi")(model_id, *idx, buffer)
    return buffer.raw[:size]


def _signed(value: int) -> int:
    return value - 2**32 if value >= 2**31 else value


QUERY_MODELS = ["resistor", "diode", "collapse", "probe", "many_params", "empty_model",
                "bad_param_utf8", "bad_param_noname"]


@pytest.mark.parametrize("name", QUERY_MODELS)
def test_queries_return_what_the_core_reports(load, core, name):
    model_id = load(name).model_id
    raw_mask = raw_list(core, "resistive_mask", model_id, ctypes.c_uint8)
    assert corvel.get_resistive_mask(model_id) == [byte != 0 for byte in raw_mask]
    assert len(raw_mask) == core.osdi_model_num_nodes(model_id)
    for query in ("resist_jac_pairs", "react_jac_pairs", "collapsible_pairs"):
        raw = [_signed(v) for v in raw_list(core, query, model_id, ctypes.c_uint32, 2)]
        assert getattr(corvel, f"get_{query}")(model_id) == list(zip(raw[0::2], raw[1::2]))
    flags = raw_list(core, "param_flags", model_id, ctypes.c_uint32)
    assert corvel.get_param_flags(model_id) == flags
    names = corvel.get_param_names(model_id)
    assert len(names) == len(flags)
    for idx, param in enumerate(names):
        assert param == corvel.get_param_name(model_id, idx) == raw_name(core, model_id, idx).decode()
    assert corvel.get_param_name(model_id, len(flags)) == ""
    assert corvel.get_model_name(model_id) == raw_text(core, "model_name", model_id).decode()
    nodes = corvel.get_node_names(model_id)
    assert len(nodes) == core.osdi_model_num_nodes(model_id)
    assert nodes == [raw_text(core, "node_name", model_id, idx).decode() for idx in range(len(nodes))]


@pytest.mark.parametrize("name, query, expected", [
    ("collapse", "get_collapsible_pairs", [(3, 2), (2, 1), (1, -1), (3, -1), (7, 0)]),
    ("diode", "get_collapsible_pairs", [(0, 2)]),
    ("diode", "get_react_jac_pairs", [(2, 2), (2, 1), (1, 2), (1, 1)]),
    ("resistor", "get_resist_jac_pairs", [(0, 0), (0, 1), (1, 0), (1, 1)]),
    ("probe", "get_resist_jac_pairs", []),
    ("probe", "get_resistive_mask", [False] * 10),
    ("diode", "get_resistive_mask", [True] * 3),
    ("probe", "get_param_flags", [0x0, 0x1, 0x2, 0x80000000, 0x40000000, 0x40000001]),
    ("probe", "get_param_names", ["rval", "ival", "sval", "opv", "inst_r", "inst_i"]),
    ("bad_param_utf8", "get_param_names", ["r\ufffd\ufffd", "m"]),
    ("bad_param_noname", "get_param_names", ["", ""]),
    ("empty_model", "get_param_names", []),
    ("diode", "get_model_name", "diode"),
    ("diode", "get_node_names", ["a", "c", "ai"]),
    ("collapse", "get_node_names", ["t0", "t1", "i2", "i3"]),
    ("two_descriptors", "get_model_name", "resistor"),
    ("empty_model", "get_node_names", []),
])
def test_queries_on_known_models(load, name, query, expected):
    assert getattr(corvel, query)(load(name).model_id) == expected


@pytest.mark.parametrize("query", ["get_resistive_mask", "get_resist_jac_pairs", "get_react_jac_pairs",
                                   "get_collapsible_pairs", "get_param_flags", "get_param_names",
                                   "get_node_names"])
def test_queries_on_an_unknown_model_are_empty(query):
    assert getattr(corvel, query)(UNKNOWN_MODEL) == []
    assert corvel.get_param_name(UNKNOWN_MODEL, 0) == ""
    assert corvel.get_model_name(UNKNOWN_MODEL) == ""


# --------------------------------------------------------------------------
# Batch handles


def test_handle_lifetime(load, core):
    meta = load("diode")
    params = np.full((3, meta.num_params), np.nan)
    assert corvel.osdi_setup_batch(UNKNOWN_MODEL, 3, meta.num_params, params.ctypes.data) == 0
    assert corvel.osdi_handle_num_devices(0) == 0

    first = corvel.osdi_setup_batch(meta.model_id, 3, meta.num_params, params.ctypes.data)
    empty = corvel.osdi_setup_batch(meta.model_id, 0, meta.num_params, params.ctypes.data)
    assert 0 < first < empty
    assert corvel.osdi_handle_num_devices(first) == 3
    assert core.osdi_handle_num_nodes(first) == meta.num_nodes
    assert corvel.osdi_handle_num_devices(empty) == 0
    assert core.osdi_handle_num_nodes(empty) == meta.num_nodes

    assert corvel.osdi_free_handle(first) is None
    assert corvel.osdi_handle_num_devices(first) == 0
    assert core.osdi_handle_num_nodes(first) == 0
    corvel.osdi_free_handle(first)  # a second free does nothing
    assert corvel.osdi_handle_num_devices(empty) == 0 and core.osdi_handle_num_nodes(empty) == meta.num_nodes
    corvel.osdi_free_handle(empty)
    assert core.osdi_handle_num_nodes(empty) == 0


def test_handle_setup_errors(load):
    # The probe reports parameter 0 twice from model setup when rval > 1e6,
    # and parameter 4 once from instance setup when inst_r < 0.
    meta = load("probe")
    params = np.full((3, meta.num_params), np.nan)
    params[1, 0] = 2e6
    params[2, 4] = -1.0
    handle = corvel.osdi_setup_batch(meta.model_id, 3, meta.num_params, params.ctypes.data)
    assert corvel.osdi_handle_setup_errors(handle) == [(1, 0, 1), (1, 0, 1), (2, 4, 1)]
    corvel.osdi_free_handle(handle)
    assert corvel.osdi_handle_setup_errors(handle) == []
    assert corvel.osdi_handle_setup_errors(0) == []


# --------------------------------------------------------------------------
# Diagnostics


def test_dump_model_info_prints_the_report(load, capfd):
    meta = load("resistor")
    assert corvel.dump_model_info(meta.model_id) is None
    out, err = capfd.readouterr()
    lines = out.splitlines()
    assert lines[:3] == ["", f"=== Model {meta.model_id} ===", "  num_nodes=2 num_terminals=2"]
    assert "    [  1] flags=0x40000000  kind=INST  ty=REAL" in lines
    assert err == ""


def test_dump_model_info_of_unknown_model(capfd):
    corvel.dump_model_info(UNKNOWN_MODEL)
    out, err = capfd.readouterr()
    assert out == ""
    assert err == f"dump_model_info: unknown model_id={UNKNOWN_MODEL}\n"


# --------------------------------------------------------------------------
# Capsules


CAPSULES = {target.name: target.symbol for target in EVAL_TARGETS}
_capsule_name = ctypes.pythonapi.PyCapsule_GetName
_capsule_name.restype, _capsule_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype, _capsule_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
_capsule_context = ctypes.pythonapi.PyCapsule_GetContext
_capsule_context.restype, _capsule_context.argtypes = ctypes.c_void_p, [ctypes.py_object]
_capsule_destructor = ctypes.pythonapi.PyCapsule_GetDestructor
_capsule_destructor.restype, _capsule_destructor.argtypes = ctypes.c_void_p, [ctypes.py_object]


# Capsule details that users rely on: JAX registers only capsules named
# "xla._CUSTOM_CALL_TARGET"; each capsule must hold the very handler its
# function names (the one C callers find under that symbol), a fresh capsule
# per call; with no destructor, dropping a capsule never touches the handler.
def test_capsules_hold_the_exported_handlers(core):
    addresses = set()
    for function, symbol in CAPSULES.items():
        first, second = getattr(corvel, function)(), getattr(corvel, function)()
        assert first is not second
        assert type(first).__name__ == "PyCapsule"
        for capsule in (first, second):
            assert _capsule_name(capsule) == b"xla._CUSTOM_CALL_TARGET"
            assert _capsule_context(capsule) is None and _capsule_destructor(capsule) is None
        address = _capsule_pointer(first, b"xla._CUSTOM_CALL_TARGET")
        assert address == _capsule_pointer(second, b"xla._CUSTOM_CALL_TARGET")
        assert address == ctypes.cast(getattr(core, symbol), ctypes.c_void_p).value
        assert address == _capsule_pointer(corvel.registrations()[function], b"xla._CUSTOM_CALL_TARGET")
        addresses.add(address)
    assert len(addresses) == len(CAPSULES)
    assert list(corvel.registrations()) == list(CAPSULES)

"""Shared fixtures for the corvel Python tests.

Provides the test model libraries (built from tests/models), the core's C
entry points reached through ctypes in the very extension module that Python
imports (so both share one set of registries), and the four XLA FFI targets
registered with JAX together with helpers that call them from jitted code.
"""

import ctypes
import os
import pathlib
import re
import shutil
import subprocess

import numpy as np
import pytest

import jax

# U64 handle ids and F64 buffers need 64-bit types in JAX.
jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402

import corvel  # noqa: E402

REPO_ROOT = pathlib.Path(__file__).resolve().parents[2]

# Errors raised in Python when an XLA FFI handler refuses a call: JAX reports
# INVALID_ARGUMENT as ValueError on its fast dispatch path and as
# JaxRuntimeError otherwise.
FFI_ERRORS = (ValueError, jax.errors.JaxRuntimeError)

MODEL_WIDTH_MESSAGE = "OSDI voltage width must equal model.num_nodes (all raw nodes)"
HANDLE_WIDTH_MESSAGE = "OSDI voltage width must equal handle model.num_nodes (all raw nodes)"


def exactly_invalid_argument(text: str) -> str:
    """Pattern for an error whose message is an INVALID_ARGUMENT with exactly this text
    (JAX may append notes on lines of their own)."""
    return r"(?m)\AINVALID_ARGUMENT: " + re.escape(text) + "$"


# --------------------------------------------------------------------------
# Test model libraries


def _build_test_models(build_dir: pathlib.Path) -> pathlib.Path:
    """Configures the project with its test models and builds only those."""
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("CORVEL_TEST_MODEL_DIR is not set and cmake is not available to build the test models")
    log = []
    # The models come with either the C++ tests or the Python module; the
    # first configuration needs GoogleTest, the second nanobind and jaxlib.
    for options in (["-DCORVEL_BUILD_TESTS=ON", "-DCORVEL_BUILD_PYTHON=OFF"],
                    ["-DCORVEL_BUILD_TESTS=OFF", "-DCORVEL_BUILD_PYTHON=ON"]):
        shutil.rmtree(build_dir, ignore_errors=True)
        configure = subprocess.run(
            [cmake, "-S", str(REPO_ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release", *options],
            capture_output=True, text=True)
        log.append(configure.stdout[-2000:] + configure.stderr[-2000:])
        if configure.returncode == 0:
            break
    else:
        pytest.skip("CORVEL_TEST_MODEL_DIR is not set and the test models could not be configured:\n"
                    + "\n".join(log))
    cache = (build_dir / "CMakeCache.txt").read_text()
    targets = re.search(r"^CORVEL_TEST_MODEL_TARGETS:INTERNAL=(.*)$", cache, re.M)
    model_dir = re.search(r"^CORVEL_TEST_MODEL_DIR:INTERNAL=(.*)$", cache, re.M)
    if targets is None or model_dir is None:
        pytest.skip("CORVEL_TEST_MODEL_DIR is not set and the build does not list its test models")
    build = subprocess.run(
        [cmake, "--build", str(build_dir), "--target", *targets.group(1).split(";")],
        capture_output=True, text=True)
    if build.returncode != 0:
        pytest.skip("CORVEL_TEST_MODEL_DIR is not set and building the test models failed:\n"
                    + build.stdout[-3000:] + build.stderr[-3000:])
    return pathlib.Path(model_dir.group(1))


@pytest.fixture(scope="session")
def model_dir(tmp_path_factory) -> pathlib.Path:
    configured = os.environ.get("CORVEL_TEST_MODEL_DIR")
    if configured:
        path = pathlib.Path(configured)
        if not (path / "libresistor.so").is_file():
            pytest.fail(f"CORVEL_TEST_MODEL_DIR={configured} holds no test models")
        return path
    return _build_test_models(tmp_path_factory.mktemp("test-models-build"))


@pytest.fixture(scope="session")
def model_path(model_dir):
    """The path of a test model library, by model name."""

    def path(name: str) -> str:
        file = model_dir / f"lib{name}.so"
        assert file.is_file(), f"test model {name} was not built"
        return str(file)

    return path


@pytest.fixture(scope="session")
def load(model_path):
    """Loads a test model through corvel and insists that the load worked."""

    def load_model(name: str, **kwargs) -> "corvel.ModelMetadata":
        meta = corvel.load_osdi_library(model_path(name), **kwargs)
        assert meta.success, corvel.get_last_error()
        return meta

    return load_model


# --------------------------------------------------------------------------
# The core's C entry points, through ctypes


class CModelMetadata(ctypes.Structure):
    _fields_ = [
        ("model_id", ctypes.c_uint32),
        ("num_pins", ctypes.c_size_t),
        ("num_nodes", ctypes.c_size_t),
        ("num_params", ctypes.c_size_t),
        ("num_states", ctypes.c_size_t),
        ("osdi_version", ctypes.c_uint32),
        ("success", ctypes.c_bool),
    ]


_u32, _u64, _size, _ptr = ctypes.c_uint32, ctypes.c_uint64, ctypes.c_size_t, ctypes.c_void_p

_SIGNATURES = {
    "load_osdi_library_with_simparams": (
        CModelMetadata,
        [ctypes.c_char_p, _u32, ctypes.c_double, _u32, ctypes.POINTER(ctypes.c_char_p),
         ctypes.POINTER(ctypes.c_double), _size]),
    "get_last_osdi_error": (_size, [_ptr, _size]),
    "osdi_model_num_nodes": (_size, [_u32]),
    "get_param_name_len": (_size, [_u32, _size]),
    "get_param_name_ffi": (None, [_u32, _size, _ptr]),
    "get_model_name_len": (_size, [_u32]),
    "get_model_name_ffi": (None, [_u32, _ptr]),
    "get_node_name_len": (_size, [_u32, _size]),
    "get_node_name_ffi": (None, [_u32, _size, _ptr]),
    "load_osdi_library_model": (
        CModelMetadata,
        [ctypes.c_char_p, _u32, ctypes.c_char_p, ctypes.c_double, _u32,
         ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_double), _size]),
    "get_param_num_aliases": (_size, [_u32, _size]),
    "get_param_alias_len": (_size, [_u32, _size, _size]),
    "get_param_alias_ffi": (None, [_u32, _size, _size, _ptr]),
    "osdi_model_num_opvars": (_size, [_u32]),
    "batched_osdi_opvar_eval_ffi": (None, [_u32, _size, _size, _size, _size, _ptr, _ptr, _ptr, _ptr,
                                           _size] + [_ptr] * 7),
    "batched_osdi_opvar_eval_handle_ffi": (None, [_u64, _size, _size, _size, _ptr, _ptr, _ptr, _size]
                                           + [_ptr] * 7),
    "osdi_setup_batch_ffi": (_u64, [_u32, _size, _size, _ptr]),
    "osdi_free_handle_ffi": (None, [_u64]),
    "osdi_handle_num_devices": (_size, [_u64]),
    "osdi_handle_num_nodes": (_size, [_u64]),
    "batched_osdi_eval_ffi": (None, [_u32, _size, _size, _size, _size] + [_ptr] * 8),
    "batched_osdi_residual_eval_ffi": (None, [_u32, _size, _size, _size, _size] + [_ptr] * 6),
    "batched_osdi_eval_handle_ffi": (None, [_u64, _size, _size, _size] + [_ptr] * 7),
    "batched_osdi_residual_eval_handle_ffi": (None, [_u64, _size, _size, _size] + [_ptr] * 5),
}
for _text in ("param_units", "param_description", "opvar_name", "opvar_units", "opvar_description"):
    _SIGNATURES[f"get_{_text}_len"] = (_size, [_u32, _size])
    _SIGNATURES[f"get_{_text}_ffi"] = (None, [_u32, _size, _ptr])
for _query in ("resistive_mask", "resist_jac_pairs", "react_jac_pairs", "collapsible_pairs", "param_flags"):
    _SIGNATURES[f"get_{_query}_len"] = (_size, [_u32])
    _SIGNATURES[f"get_{_query}_ffi"] = (None, [_u32, _ptr])


@pytest.fixture(scope="session")
def core():
    """The extension module opened as a C library: every exported core function."""
    lib = ctypes.CDLL(corvel.__file__)
    for name, (restype, argtypes) in _SIGNATURES.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


def _address(array: np.ndarray) -> int:
    assert array.flags.c_contiguous
    return array.ctypes.data


def result_shapes(variant: str, rows: int, nodes: int, states: int):
    """Result shapes of a handler variant, in the handler's result order."""
    row, jac, state = (rows, nodes), (rows, nodes, nodes), (rows, states)
    return [row, jac, row, jac, state] if variant == "full" else [row, row, state]


def reference_eval(core, model_id, voltages, params, old_state, residual=False):
    """Direct evaluation through the core's C entry point, into fresh arrays."""
    voltages, params, old_state = (np.ascontiguousarray(a, dtype=np.float64)
                                   for a in (voltages, params, old_state))
    rows, nodes = voltages.shape
    states = old_state.shape[1]
    outputs = [np.full(shape, np.nan) for shape in
               result_shapes("residual" if residual else "full", rows, nodes, states)]
    entry = core.batched_osdi_residual_eval_ffi if residual else core.batched_osdi_eval_ffi
    entry(model_id, rows, nodes, params.shape[1], states, _address(voltages), _address(params),
          _address(old_state), *map(_address, outputs))
    return outputs


def reference_eval_handle(core, handle_id, voltages, old_state, residual=False):
    """Handle evaluation through the core's C entry point, into fresh arrays."""
    voltages, old_state = (np.ascontiguousarray(a, dtype=np.float64) for a in (voltages, old_state))
    rows, nodes = voltages.shape
    states = old_state.shape[1]
    outputs = [np.full(shape, np.nan) for shape in
               result_shapes("residual" if residual else "full", rows, nodes, states)]
    entry = core.batched_osdi_residual_eval_handle_ffi if residual else core.batched_osdi_eval_handle_ffi
    entry(handle_id, rows, nodes, states, _address(voltages), _address(old_state),
          *map(_address, outputs))
    return outputs


# --------------------------------------------------------------------------
# XLA FFI targets


TARGETS = {
    # (handler kind, variant): (target name, capsule factory)
    ("direct", "full"): ("corvel_test_eval", corvel.batched_osdi_eval),
    ("direct", "residual"): ("corvel_test_residual_eval", corvel.batched_osdi_residual_eval),
    ("handle", "full"): ("corvel_test_eval_handle", corvel.batched_osdi_eval_handle),
    ("handle", "residual"): ("corvel_test_residual_eval_handle", corvel.batched_osdi_residual_eval_handle),
}


@pytest.fixture(scope="session")
def ffi_targets():
    for name, capsule in TARGETS.values():
        jax.ffi.register_ffi_target(name, capsule(), platform="cpu")
    return {key: name for key, (name, _) in TARGETS.items()}


@pytest.fixture(scope="session")
def xla_call(ffi_targets):
    """Calls a handler from a jitted function.

    xla_call(kind, variant, id_buf, *operands, results=None) with kind
    "direct" or "handle" and variant "full" or "residual". The result shapes
    follow the voltages (operand 1) and old_state (last operand) unless
    `results` gives them explicitly. Returns numpy arrays.
    """

    def call(kind, variant, id_buf, *operands, results=None):
        if results is None:
            voltages, old_state = operands[0], operands[-1]
            results = result_shapes(variant, voltages.shape[0], voltages.shape[1], old_state.shape[1])
        result_types = [jax.ShapeDtypeStruct(shape, jnp.float64) for shape in results]
        target = ffi_targets[(kind, variant)]

        @jax.jit
        def evaluate(*args):
            return jax.ffi.ffi_call(target, result_types)(*args)

        return [np.asarray(out) for out in evaluate(id_buf, *operands)]

    return call


def model_id_buffer(model_id: int) -> jax.Array:
    return jnp.asarray([model_id], dtype=jnp.uint32)


def handle_id_buffer(handle_id: int) -> jax.Array:
    return jnp.asarray([handle_id], dtype=jnp.uint64)


@pytest.fixture
def make_handle(core):
    """Prepares a batch handle from a parameter array and frees it afterwards."""
    handles = []

    def make(model_id: int, params: np.ndarray) -> int:
        params = np.ascontiguousarray(params, dtype=np.float64)
        handle = corvel.osdi_setup_batch(model_id, params.shape[0], params.shape[1], params.ctypes.data)
        assert handle != 0
        handles.append(handle)
        return handle

    yield make
    for handle in handles:
        corvel.osdi_free_handle(handle)

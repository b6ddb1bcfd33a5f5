"""Shared fixtures for the corvel Python tests.

Provides the test model libraries (built from tests/models), the core's C
entry points reached through ctypes in the very extension module that Python
imports (so both share one set of registries), and every XLA FFI target of
the extension's table of evaluation targets, registered with JAX, together
with helpers that call them from jitted code and their C entry points.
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
    "osdi_model_num_noise_sources": (_size, [_u32]),
    "get_noise_source_name_len": (_size, [_u32, _size]),
    "get_noise_source_name_ffi": (None, [_u32, _size, _ptr]),
    "get_noise_source_pairs_len": (_size, [_u32]),
    "get_noise_source_pairs_ffi": (None, [_u32, _ptr]),
    "osdi_setup_batch_ffi": (_u64, [_u32, _size, _size, _ptr]),
    "osdi_free_handle_ffi": (None, [_u64]),
    "osdi_handle_num_devices": (_size, [_u64]),
    "osdi_handle_num_nodes": (_size, [_u64]),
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


# --------------------------------------------------------------------------
# The evaluation targets: every XLA handler of the extension, from its own
# table. Every test that walks the targets walks this list, so a new target
# cannot be left out of any of them.

EVAL_TARGETS = corvel.eval_targets()

# The tests' names for a target: (kind, variant), kind "direct" (model ids) or
# "handle", variant the target's output set ("full" for the dense one).
KINDS = {"model": "direct", "handle": "handle"}
VARIANT_NAMES = {"dense": "full"}


def target_key(target) -> tuple:
    return KINDS[target.ids], VARIANT_NAMES.get(target.outputs, target.outputs)


TARGETS = {target_key(t): t for t in EVAL_TARGETS}
VARIANTS = sorted({variant for _, variant in TARGETS}, key=[target_key(t)[1] for t in EVAL_TARGETS].index)

_DTYPES = {"float64": np.float64, "int32": np.int32, "uint32": np.uint32}


def has_sens(target) -> bool:
    """Whether the target computes parameter sensitivities (its operand after
    the id lists the parameter ids)."""
    return "sens_param_ids" in target.operands


def _entry_argtypes(target) -> list:
    """The ctypes argument list of a target's C entry point (its name + "_ffi")."""
    model = target.ids == "model"
    argtypes = [_u32 if model else _u64] + [_size] * (4 if model else 3)
    argtypes += [_ptr] * (3 if model else 2)  # voltages, (params), old_state
    if target.outputs in ("opvar", "noise") or has_sens(target):
        argtypes += [_ptr, _size]  # opvar ids, frequencies or sensitivity parameter ids, and their count
    return argtypes + [_ptr] * len(target.results)


for _target in EVAL_TARGETS:
    _SIGNATURES[_target.name + "_ffi"] = (None, _entry_argtypes(_target))


# The frequencies a noise target gets when a test names none.
NOISE_FREQUENCIES = np.array([1.0, 1e3, 1e6])


# How each extent is sized, from the extension's own table: (extent, operand
# role, axis), the role None for a count of the model.
SIZING = corvel.extent_sizing()


def sizes_of(operands: dict, model_counts: dict) -> dict:
    """The sizes a call's extents resolve to, by the sizing table: axes of the
    operands (arrays or shapes, by role name) and the model's counts."""
    sizes = {}
    for extent, operand, axis in SIZING:
        if operand is None:
            sizes[extent] = model_counts.get(extent, 0)
        elif operand in operands:
            value = operands[operand]
            sizes[extent] = (value if isinstance(value, tuple) else np.shape(value))[axis]
    return sizes


def model_counts(model_id: int) -> dict:
    """The extents the model sizes, as the handlers read them."""
    return {extent: corvel.model_extent(model_id, extent) for extent, operand, _ in SIZING if operand is None}


def call_sizes(target, id_value: int, voltages, old_state, params=None, opvar_ids=(),
               sens_ids=(), frequencies=NOISE_FREQUENCIES) -> dict:
    """The sizes a call's result extents resolve to."""
    model_id = id_value if target.ids == "model" else corvel.osdi_handle_model_id(id_value)
    operands = {"voltages": voltages, "old_state": old_state, "params": (0, 0) if params is None else params,
                "opvar_ids": (len(opvar_ids),), "sens_param_ids": (len(sens_ids),),
                "frequencies": (len(frequencies),)}
    return sizes_of(operands, model_counts(model_id))


def result_specs(target, sizes: dict) -> list:
    """(shape, dtype) of each result of a target, in the handler's result order."""
    return [(tuple(sizes[e] for e in extents), _DTYPES[dtype]) for _, dtype, extents in target.results]


def result_shapes(variant: str, rows: int, nodes: int, states: int, kind: str = "direct",
                  pairs: tuple = (0, 0), opvars: int = 0, noise_sources: int = 0):
    """Result shapes of a target, in the handler's result order."""
    operands = {"voltages": (rows, nodes), "old_state": (rows, states), "opvar_ids": (opvars,),
                "sens_param_ids": (0,), "frequencies": (len(NOISE_FREQUENCIES),)}
    counts = {"resist_pairs": pairs[0], "react_pairs": pairs[1], "noise_sources": noise_sources}
    return [shape for shape, _ in result_specs(TARGETS[kind, variant], sizes_of(operands, counts))]


def result_index(kind: str, variant: str, name: str) -> int:
    """Where a target's result of this name lies in its result order."""
    return [result for result, _, _ in TARGETS[kind, variant].results].index(name)


def result_names(kind: str, variant: str) -> list:
    return [result for result, _, _ in TARGETS[kind, variant].results]


def all_opvars(target, id_value: int) -> np.ndarray:
    """Every operating-point variable of the target's model, as the opvar ids operand."""
    model_id = id_value if target.ids == "model" else corvel.osdi_handle_model_id(id_value)
    return np.arange(len(corvel.get_opvar_names(model_id)), dtype=np.uint32)


def reference_call(core, kind, variant, id_value, voltages, *operands, opvar_ids=None, sens_ids=(),
                   frequencies=NOISE_FREQUENCIES):
    """A target's evaluation through the core's C entry point, into fresh arrays.

    operands: params (direct only) then old_state, as for the handler; the
    noise targets take `frequencies`.
    sens_ids: the parameter ids of a sensitivity target (none by default).
    """
    target = TARGETS[kind, variant]
    voltages, *operands = (np.ascontiguousarray(a, dtype=np.float64) for a in (voltages, *operands))
    params = operands[0] if target.ids == "model" else None
    old_state = operands[-1]
    if target.outputs == "opvar" and opvar_ids is None:
        opvar_ids = all_opvars(target, id_value)
    opvar_ids = np.ascontiguousarray(opvar_ids if opvar_ids is not None else [], dtype=np.uint32)
    sens_ids = np.ascontiguousarray(sens_ids, dtype=np.uint32)
    frequencies = np.ascontiguousarray(frequencies, dtype=np.float64)
    sizes = call_sizes(target, id_value, voltages, old_state, params, opvar_ids, sens_ids, frequencies)
    outputs = [np.full(shape, np.nan) if dtype == np.float64 else np.full(shape, 0xEE, dtype=dtype)
               for shape, dtype in result_specs(target, sizes)]
    args = [id_value, sizes["rows"], sizes["nodes"]] + ([sizes["params"]] if params is not None else [])
    args += [sizes["states"], _address(voltages)] + ([_address(params)] if params is not None else [])
    args += [_address(old_state)]
    if target.outputs == "opvar":
        args += [_address(opvar_ids), len(opvar_ids)]
    if has_sens(target):
        args += [_address(sens_ids), len(sens_ids)]
    if target.outputs == "noise":
        args += [_address(frequencies), len(frequencies)]
    getattr(core, target.name + "_ffi")(*args, *map(_address, outputs))
    return outputs


def reference_eval(core, model_id, voltages, params, old_state, residual=False, variant=None):
    """Direct evaluation through the core's C entry point, into fresh arrays."""
    variant = variant or ("residual" if residual else "full")
    return reference_call(core, "direct", variant, model_id, voltages, params, old_state)


def reference_eval_handle(core, handle_id, voltages, old_state, residual=False, variant=None):
    """Handle evaluation through the core's C entry point, into fresh arrays."""
    variant = variant or ("residual" if residual else "full")
    return reference_call(core, "handle", variant, handle_id, voltages, old_state)


# --------------------------------------------------------------------------
# XLA FFI targets, registered under test names


@pytest.fixture(scope="session")
def ffi_targets():
    capsules = corvel.registrations()
    names = {}
    for key, target in TARGETS.items():
        names[key] = "corvel_test_" + target.name.removeprefix("batched_osdi_")
        jax.ffi.register_ffi_target(names[key], capsules[target.name], platform="cpu")
    return names


@pytest.fixture(scope="session")
def xla_call(ffi_targets):
    """Calls a handler from a jitted function.

    xla_call(kind, variant, id_buf, *operands, results=None, opvar_ids=None)
    with kind "direct" or "handle" and variant one of VARIANTS. The result
    shapes follow the call's operands and model unless `results` gives them
    explicitly; the operating-point targets get `opvar_ids` (default: every
    variable of the model) as the operand after the id, the noise targets
    `frequencies` (default NOISE_FREQUENCIES). Returns numpy arrays.
    """

    def call(kind, variant, id_buf, *operands, results=None, opvar_ids=None, sens_ids=(),
             frequencies=None):
        target = TARGETS[kind, variant]
        voltages, old_state = operands[0], operands[-1]
        id_value = int(np.asarray(id_buf).reshape(-1)[0]) if np.size(id_buf) else 0
        if target.outputs == "opvar":
            if opvar_ids is None:
                opvar_ids = all_opvars(target, id_value)
            operands = (jnp.asarray(opvar_ids, dtype=jnp.uint32),) + operands
        if has_sens(target):
            operands = (jnp.asarray(np.asarray(sens_ids, dtype=np.uint32)),) + operands
        if target.outputs == "noise":
            if frequencies is None:
                frequencies = NOISE_FREQUENCIES
            operands = (jnp.asarray(frequencies),) + operands
        if results is None:
            params = np.asarray(operands[-2]) if kind == "direct" else None
            specs = result_specs(target, call_sizes(target, id_value, np.asarray(voltages),
                                                    np.asarray(old_state), params,
                                                    () if opvar_ids is None else opvar_ids, sens_ids,
                                                    np.atleast_1d(np.asarray(frequencies))))
        else:  # shapes as given, each with its slot's dtype
            dtypes = [_DTYPES[dtype] for _, dtype, _ in target.results]
            specs = [(tuple(shape), dtypes[i] if i < len(dtypes) else np.float64)
                     for i, shape in enumerate(results)]
        result_types = [jax.ShapeDtypeStruct(shape, dtype) for shape, dtype in specs]
        name = ffi_targets[kind, variant]

        @jax.jit
        def evaluate(*args):
            return jax.ffi.ffi_call(name, result_types)(*args)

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

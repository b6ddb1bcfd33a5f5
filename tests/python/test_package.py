"""The installed package: exported C symbols, type stubs and marker file."""

import ast
import ctypes
import importlib.machinery
import pathlib
import re
import shutil
import subprocess

import pytest

import corvel
from conftest import EVAL_TARGETS, REPO_ROOT

PACKAGE = pathlib.Path(corvel.__file__).parent
HANDLERS = [target.symbol for target in EVAL_TARGETS]


def header_functions() -> list:
    """Every function declared in the core's C interface header."""
    header = (REPO_ROOT / "core" / "corvel.h").read_text()
    functions = re.findall(r"^CORVEL_API\s+[\w\s]+?\**\s*\b(\w+)\s*\(", header, re.M)
    assert len(functions) == len(re.findall(r"^CORVEL_API\s", header, re.M))
    return functions


def test_every_core_function_and_handler_is_exported():
    functions = header_functions()
    assert "batched_osdi_eval_ffi" in functions
    library = ctypes.CDLL(corvel.__file__)
    missing = [name for name in functions + HANDLERS if not hasattr(library, name)]
    assert missing == []


# The promises behind these details: corvel.__file__ is the extension itself,
# which C callers dlopen to reach the core's functions (the package's
# __init__.py only loads it in its place), and py.typed makes type checkers
# read the stubs.
def test_package_is_an_extension_with_stubs():
    name = pathlib.Path(corvel.__file__).name
    assert name.startswith("_corvel.")
    assert any(name.endswith(suffix) for suffix in importlib.machinery.EXTENSION_SUFFIXES)
    assert isinstance(corvel.__loader__, importlib.machinery.ExtensionFileLoader)
    assert corvel.__path__ == [str(PACKAGE)]
    assert (PACKAGE / "__init__.pyi").is_file()
    assert (PACKAGE / "py.typed").is_file()


# The public signatures as the generated stub spells them (in ast.unparse's spelling).
STUB_SIGNATURES = {
    "output_sets": "() -> dict[str, int]",
    "get_include": "() -> str",
    "get_library": "() -> str",
    "load_osdi_library": "(path: str, version: int | None=4, temperature: float=300.0, analysis: int=1, "
                         "simparams: Mapping[str, float]={}, model: str | None=None) -> ModelMetadata",
    "dump_model_info": "(model_id: int) -> None",
    "get_last_error": "() -> str",
    **{target.name: "() -> CapsuleType" for target in EVAL_TARGETS},
    "eval_targets": "() -> tuple[EvalTarget, ...]",
    "extent_sizing": "() -> tuple[tuple[str, str | None, int | None], ...]",
    "model_extent": "(model_id: int, extent: str) -> int",
    "registrations": "() -> dict[str, CapsuleType]",
    "osdi_setup_batch": "(model_id: int, num_devices: int, num_params: int, params_addr: int, "
                        "temperatures_addr: int=0, num_temperatures: int=0) -> int",
    "osdi_free_handle": "(handle_id: int) -> None",
    "osdi_handle_num_devices": "(handle_id: int) -> int",
    "osdi_handle_setup_errors": "(handle_id: int) -> list[tuple[int, int, int]]",
    "osdi_handle_node_mapping": "(handle_id: int) -> object",
    "osdi_handle_model_id": "(handle_id: int) -> int",
    "get_resistive_mask": "(model_id: int) -> list[bool]",
    "get_resist_jac_pairs": "(model_id: int) -> list[tuple[int, int]]",
    "get_react_jac_pairs": "(model_id: int) -> list[tuple[int, int]]",
    "get_collapsible_pairs": "(model_id: int) -> list[tuple[int, int]]",
    "get_param_flags": "(model_id: int) -> list[int]",
    "get_param_name": "(model_id: int, idx: int) -> str",
    "get_param_names": "(model_id: int) -> list[str]",
    "get_model_name": "(model_id: int) -> str",
    "get_node_names": "(model_id: int) -> list[str]",
    "get_param_aliases": "(model_id: int, idx: int) -> list[str]",
    "get_param_units": "(model_id: int, idx: int) -> str",
    "get_param_description": "(model_id: int, idx: int) -> str",
    "get_param_defaults": "(model_id: int) -> list[float]",
    "get_noise_source_names": "(model_id: int) -> list[str]",
    "get_noise_source_pairs": "(model_id: int) -> list[tuple[int, int]]",
    "get_opvar_names": "(model_id: int) -> list[str]",
    "get_opvar_units": "(model_id: int) -> list[str]",
    "get_opvar_descriptions": "(model_id: int) -> list[str]",
    "lockstep_plan": "(size: int, " + ", ".join(
        f"{name}: Annotated[NDArray[numpy.int64], dict(shape=(None,), order='C', device='cpu', writable=False)]"
        for name in ("rows", "cols", "pivot_rows", "pivot_cols")) + ") -> int",
    "lockstep_free": "(plan_id: int) -> None",
    "lockstep_num_entries": "(plan_id: int) -> int",
    "lockstep_solve_target": "() -> CapsuleType",
}
TARGET_PROPERTIES = {"name": "str", "symbol": "str", "ids": "str", "outputs": "str",
                     "operands": "tuple[str, ...]", "results": "tuple[tuple[str, str, tuple[str, ...]], ...]",
                     "options": "tuple[tuple[str, tuple[str, ...], tuple[tuple[str, str, tuple[str, ...]], ...]], ...]"}
PROPERTIES = {"model_id": "int", "num_pins": "int", "num_nodes": "int", "num_params": "int",
              "num_states": "int", "osdi_version": "int", "success": "bool"}


def test_stub_describes_the_module():
    tree = ast.parse((PACKAGE / "__init__.pyi").read_text())
    assert ast.get_docstring(tree) == "OSDI Batched Evaluator for JAX"
    imports = {(node.module, alias.name) for node in tree.body if isinstance(node, ast.ImportFrom)
               for alias in node.names}
    assert {("collections.abc", "Mapping"), ("typing_extensions", "CapsuleType")} <= imports

    functions = {node.name: f"({ast.unparse(node.args)}) -> {ast.unparse(node.returns)}"
                 for node in tree.body if isinstance(node, ast.FunctionDef)}
    assert list(functions) == list(STUB_SIGNATURES)
    assert functions == STUB_SIGNATURES

    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    assert list(classes) == ["ModelMetadata", "EvalTarget"]
    for name, expected in (("ModelMetadata", PROPERTIES), ("EvalTarget", TARGET_PROPERTIES)):
        record = classes[name]
        properties = {node.name: ast.unparse(node.returns) for node in record.body
                      if isinstance(node, ast.FunctionDef)
                      and [ast.unparse(d) for d in node.decorator_list] == ["property"]}
        assert list(properties.items()) == list(expected.items())
        assert not any(isinstance(node, ast.FunctionDef) and node.name == "__init__" for node in record.body)


def test_demonstration_runs_on_the_bundled_model():
    import subprocess
    import sys

    assert (PACKAGE / "models" / "diode.osdi").is_file()
    assert (PACKAGE / "models" / "mosfet.osdi").is_file()
    result = subprocess.run([sys.executable, str(REPO_ROOT / "examples" / "demo.py")],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert "gives the same currents: True" in result.stdout


def test_version_is_the_package_metadata():
    # The extension carries the version pyproject.toml states, as does the
    # metadata pip installed from the same file; the changelog starts there.
    from importlib import metadata

    assert corvel.__version__ == metadata.version("corvel")
    assert re.fullmatch(r"\d+\.\d+\.\d+", corvel.__version__)
    assert f"## [{corvel.__version__}]" in (REPO_ROOT / "CHANGELOG.md").read_text()


# --------------------------------------------------------------------------
# Every list of targets comes from the table


def target_names() -> set:
    """Every name a target goes by: handler symbol, capsule function, short name."""
    return {name for target in EVAL_TARGETS
            for name in (target.symbol, target.name, target.name.removeprefix("batched_osdi_"))}


TABLE_FILES = {"bindings/xla/eval_targets.h", "bindings/xla/eval_targets.cpp"}
C_COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
# A quoted name, or a handler symbol written bare (short names are common words in C).
C_NAME = re.compile(r'"(\w+)"|\b(Osdi\w+Cpu)\b')


def hand_written_targets(text: str, suffix: str, names: set, layer: bool = False) -> list:
    """What in a source file names targets by hand: a list (tuple, set, dict,
    brace initialiser) holding two or more target names, or a name built by
    joining a piece of one to something ("eval" + suffix). In the JAX layer
    (`layer`), which finds its targets by id kind and output set, any name."""
    found = []
    if suffix == ".py":
        # Proper prefixes and suffixes of names, of four letters or more.
        pieces = {name[:k] for name in names for k in range(4, len(name))} | \
                 {name[k:] for name in names for k in range(1, len(name) - 3)}
        for node in ast.walk(ast.parse(text)):
            if isinstance(node, (ast.List, ast.Tuple, ast.Set, ast.Dict)):
                elements = node.keys if isinstance(node, ast.Dict) else node.elts
                listed = {e.value for e in elements if isinstance(e, ast.Constant) and e.value in names}
                if len(listed) >= 2:
                    found.append(f"line {node.lineno}: a list of {sorted(listed)}")
            elif isinstance(node, ast.BinOp) and isinstance(node.op, ast.Add):
                for side in (node.left, node.right):
                    if isinstance(side, ast.Constant) and side.value in pieces:
                        found.append(f"line {node.lineno}: a name built with {side.value!r}")
            elif layer and isinstance(node, ast.Constant) and node.value in names:
                found.append(f"line {node.lineno}: the name {node.value!r}")
        return found
    for group in re.findall(r"\{[^{}]*\}", C_COMMENT.sub("", text)):
        listed = {quoted or word for quoted, word in C_NAME.findall(group)} & names
        if len(listed) >= 2:
            found.append(f"a list of {sorted(listed)}")
    return found


def test_every_list_of_targets_comes_from_the_table():
    names = target_names()
    assert len(names) == 3 * len(EVAL_TARGETS)
    # The checker finds both kinds of hand-written list, in either language.
    assert hand_written_targets('HANDLERS = ["eval", "eval_handle"]\n', ".py", names)
    assert hand_written_targets('short = "noise_eval" + "_handle"\n', ".py", names)
    assert hand_written_targets('const char* k[] = {"batched_osdi_eval", "batched_osdi_noise_eval"};',
                                ".cpp", names)
    assert hand_written_targets('call = noise("noise_eval_handle")\n', ".py", names, layer=True)
    assert not hand_written_targets('calls = ["corvel_eval"]\nsymbol = "corvel_" + short\n', ".py", names,
                                    layer=True)
    problems = {}
    for folder in ("python", "tests", "bindings", "core", "examples", "benchmarks", "scripts"):
        for path in sorted((REPO_ROOT / folder).rglob("*")):
            relative = path.relative_to(REPO_ROOT).as_posix()
            if path.suffix not in {".py", ".cpp", ".h", ".c"} or relative in TABLE_FILES:
                continue
            found = hand_written_targets(path.read_text(), path.suffix, names, folder == "python")
            if found:
                problems[relative] = found
    assert problems == {}


# C code built against the installed header and linked against the module,
# as docs/c-interface.md shows it: the header compiles on its own, its
# constants are the module's, and the code reaches the very core Python uses
# (the model Python loaded answers it by id).
PROBE = r"""
#include "corvel.h"

size_t probe(uint32_t model_id, uint32_t* constants) {
    const uint32_t values[] = {CORVEL_LIMIT_ON, CORVEL_LIMIT_FIRST, CORVEL_EVAL_FATAL,
                               CORVEL_EVAL_SETUP_ERROR, CORVEL_PARAM_TYPE_STR,
                               CORVEL_PARAM_KIND_OPVAR, CORVEL_OUTPUTS_OPVAR, CORVEL_OUTPUTS_NOISE};
    for (size_t k = 0; k < sizeof values / sizeof values[0]; ++k) constants[k] = values[k];
    return osdi_model_num_nodes(model_id);
}
"""


def test_c_code_builds_against_the_installed_header(tmp_path):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler")
    include = pathlib.Path(corvel.get_include())
    assert sorted(p.name for p in include.glob("*.h")) == ["corvel.h", "corvel_constants.h"]
    library = pathlib.Path(corvel.get_library())
    assert library == pathlib.Path(corvel.__file__)
    (tmp_path / "probe.c").write_text(PROBE)
    subprocess.run([compiler, "-std=c11", "-Wall", "-Wextra", "-Werror", "-fPIC", "-shared",
                    f"-I{include}", "probe.c", str(library), f"-Wl,-rpath,{library.parent}",
                    "-o", "probe.so"],
                   cwd=tmp_path, check=True, capture_output=True, text=True)
    meta = corvel.load_osdi_library(str(PACKAGE / "models" / "diode.osdi"))
    assert meta.success
    probe = ctypes.CDLL(str(tmp_path / "probe.so")).probe
    probe.restype = ctypes.c_size_t
    constants = (ctypes.c_uint32 * 8)()
    assert probe(ctypes.c_uint32(meta.model_id), constants) == meta.num_nodes
    assert list(constants) == [
        corvel.LIMIT_ON, corvel.LIMIT_FIRST, corvel.EVAL_FATAL, corvel.EVAL_SETUP_ERROR,
        corvel.PARAM_TYPE_STR, corvel.PARAM_KIND_OPVAR, corvel.OUTPUTS_OPVAR, corvel.OUTPUTS_NOISE]


def test_output_sets_are_the_targets_outputs():
    sets = corvel.output_sets()
    assert list(sets.values()) == list(range(len(sets)))
    assert {target.outputs for target in corvel.eval_targets()} == set(sets)
    # Each name is the C interface's number of that set.
    assert {name: getattr(corvel, "OUTPUTS_" + name.upper()) for name in sets} == sets


def test_every_function_of_the_module_is_documented():
    """The reference page shows the stub's docstrings: each public function
    has one, and each that takes arguments describes them."""
    tree = ast.parse((PACKAGE / "__init__.pyi").read_text())
    undocumented = []
    for node in tree.body:
        if not isinstance(node, ast.FunctionDef) or node.name.startswith("_"):
            continue
        text = ast.get_docstring(node) or ""
        arguments = [a.arg for a in node.args.args]
        if not text or any(f":param {a}:" not in text and a not in text for a in arguments):
            undocumented.append(node.name)
    assert undocumented == []

"""python -m corvel LIBRARY: a model library's summary, as text, as JSON and
for one parameter, against what the test models declare
(tests/models/README.md); and the refusal of a library that does not load."""

import ctypes
import json
import math
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import corvel
from corvel import _summary

PACKAGED = pathlib.Path(corvel.__file__).parent / "models"


def run(*args, cwd=None, env=None):
    return subprocess.run([sys.executable, "-m", "corvel", *map(str, args)],
                          capture_output=True, text=True, timeout=120, cwd=cwd, env=env)


def by_name(info):
    return {p["name"]: p for p in info["parameters"]}


# (library, model name, OSDI version, nodes as (name, terminal), collapsible
# pairs, {parameter: (type, kind, default)}, noise sources, opvars)
CASES = {
    "packaged diode": (PACKAGED / "diode.osdi", "diode", "0.4",
                       [("a", True), ("c", True), ("ai", False)], [["a", "ai"]],
                       {"is": ("real", "model", 1e-14), "n": ("real", "model", 1.0),
                        "rs": ("real", "model", 0.0), "cj0": ("real", "model", 1e-12),
                        "area": ("real", "instance", 1.0)}, [], []),
    "integer parameters and opvars": ("many_params", "many_params", "0.4", [("a", True), ("b", True)], [],
                                      {"mr0": ("real", "model", 1.0), "mi0": ("int", "model", 16.0),
                                       "ir0": ("real", "instance", 19.0), "ii1": ("int", "instance", 25.0)},
                                      [], ["g", "i", "v"]),
    "OSDI 0.3": ("revisions_03", "varactor", "0.3", [("a", True), ("b", True), ("c", True)], [],
                 {"r": ("real", "model", 1000.0), "m": ("real", "instance", 1.0)}, [], ["i", "g", "q"]),
    "infinite defaults": ("param_texts", "param_texts", "0.4", [("a", True), ("b", True)], [],
                          {"vmax": ("real", "model", math.inf), "vmin": ("real", "model", -math.inf),
                           "level": ("int", "model", 13.0)}, [], []),
}


def library(name_or_path, model_path):
    return name_or_path if isinstance(name_or_path, pathlib.Path) else model_path(name_or_path)


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_summary_of_a_library(case, model_path):
    path, name, version, nodes, pairs, params, noise, opvars = CASES[case]
    info = _summary.summary(str(library(path, model_path)))
    assert (info["name"], info["osdi_version"]) == (name, version)
    assert [(n["name"], n["terminal"]) for n in info["nodes"]] == nodes
    assert info["collapsible_pairs"] == pairs
    found = by_name(info)
    assert [p["id"] for p in info["parameters"]] == list(range(len(info["parameters"])))
    for param, (kind_of_value, kind, default) in params.items():
        record = found[param]
        assert (record["type"], record["kind"]) == (kind_of_value, kind)
        assert record["default"] == pytest.approx(default, rel=1e-15)
    assert [s["name"] for s in info["noise_sources"]] == noise
    assert [o["name"] for o in info["opvars"]] == opvars


def test_texts_of_parameters_and_opvars(model_path):
    info = _summary.summary(model_path("revisions_04_352"))
    r, q2, m = (by_name(info)[n] for n in ("r", "q2", "m"))
    assert (r["aliases"], r["units"], r["description"]) == (["res", "resistance"], "Ohm", "linear resistance")
    assert (q2["units"], q2["description"], m["units"]) == ("C/V^2", "", "")
    assert info["opvars"][0] == {"name": "i", "units": "A", "description": "current from a to b"}


# The MOSFET's defaults as tests/models/README.md gives them.
MOSFET_DEFAULTS = {"type": 1.0, "vto": 0.5, "kp": 2e-4, "n": 1.3, "lambda": 0.05, "rd": 0.0, "rs": 0.0,
                   "cox": 8.6e-3, "cgso": 2e-10, "cgdo": 2e-10, "w": 1e-6, "l": 1e-6}


def test_noise_sources_and_defaults_of_the_packaged_mosfet():
    info = _summary.summary(str(PACKAGED / "mosfet.osdi"))
    sources = info["noise_sources"]
    assert len(sources) == 2 and all(len(s["nodes"]) == 2 for s in sources)
    names = [n["name"] for n in info["nodes"]]
    assert all(node in names for s in sources for node in s["nodes"])
    assert {p["name"]: p["default"] for p in info["parameters"]} == MOSFET_DEFAULTS


def columns(text: str, heading: str) -> dict:
    """The table under `heading` of a printed summary, by its first column,
    each row cut at the column starts of the table's header line."""
    lines = text.splitlines()
    start = next(k for k, line in enumerate(lines) if line.startswith(heading)) + 1
    header = lines[start]
    names = header.split()
    starts = [header.index(f" {name}") + 1 if k else header.index(name) for k, name in enumerate(names)]
    rows = {}
    for line in lines[start + 1:]:
        if not line.strip():
            break
        cells = [line[a:b].strip() for a, b in zip(starts, starts[1:] + [len(line)])]
        rows[cells[0]] = dict(zip(names, cells))
    return rows


def test_printed_columns_of_a_library_with_units_and_descriptions(model_path):
    table = columns(_summary.summary_text(_summary.summary(model_path("param_texts"))), "parameters (")
    assert table["rs"] == {"name": "rs", "aliases": "rser, n", "type": "real", "kind": "model",
                           "units": "Ohm", "default": "2", "description": "series resistance"}
    assert table["n"] == {"name": "n", "aliases": "-", "type": "real", "kind": "model", "units": "-",
                          "default": "3", "description": "emission coefficient"}
    assert table["w"] == {"name": "w", "aliases": "width", "type": "real", "kind": "instance",
                          "units": "m", "default": "15", "description": "-"}
    assert (table["level"]["type"], table["level"]["aliases"]) == ("int", "lvl")
    assert (table["vmax"]["default"], table["vmin"]["default"]) == ("inf", "-inf")


def test_defaults_through_the_c_interface(capfd):
    lib = ctypes.CDLL(corvel.__file__)
    lib.get_param_defaults_len.restype = ctypes.c_size_t
    lib.get_param_defaults_len.argtypes = [ctypes.c_uint32]
    lib.get_param_defaults_ffi.argtypes = [ctypes.c_uint32, ctypes.POINTER(ctypes.c_double)]
    model_id = corvel.load_osdi_library(str(PACKAGED / "diode.osdi"), version=None).model_id
    assert lib.get_param_defaults_len(model_id) == 5
    values = (ctypes.c_double * 5)(*[7.0] * 5)
    lib.get_param_defaults_ffi(model_id, values)
    assert list(values) == [1e-14, 1.0, 0.0, 1e-12, 1.0]
    lib.get_param_defaults_ffi(model_id, None)  # nothing written, nothing said
    assert capfd.readouterr().err == ""
    # An unknown model: no parameters, nothing written, one line on standard error.
    unknown = 4_000_000_000
    untouched = (ctypes.c_double * 5)(*[7.0] * 5)
    assert lib.get_param_defaults_len(unknown) == 0
    lib.get_param_defaults_ffi(unknown, untouched)
    assert list(untouched) == [7.0] * 5
    assert capfd.readouterr().err.splitlines() == [f"get_param_defaults: unknown model_id={unknown}"]
    assert corvel.get_param_defaults(unknown) == []


def test_command_prints_every_section():
    result = run(PACKAGED / "mosfet.osdi")
    assert result.returncode == 0 and result.stderr == ""
    text = result.stdout
    assert text.startswith("mosfet: OSDI 0.4 model from ")
    for heading in ("nodes (", "collapsible pairs (", "parameters (", "noise sources (2)",
                    "operating-point variables (0)"):
        assert f"\n{heading}" in text
    assert "name" in text and "default" in text and "instance" in text


def strict_json(text: str):
    """Parsed JSON, refusing the Infinity and NaN that Python's json writes by default."""
    def refuse(constant):
        raise ValueError(f"{constant} is not JSON")
    return json.loads(text, parse_constant=refuse)


def test_json_writes_infinite_defaults_as_null(model_path):
    path = model_path("param_texts")
    result = run(path, "--json")
    assert result.returncode == 0, result.stderr
    found = by_name(strict_json(result.stdout))
    assert (found["vmax"]["default"], found["vmin"]["default"], found["level"]["default"]) == (None, None, 13)
    result = run(path, "--param", "vmin", "--json")
    assert strict_json(result.stdout)["default"] is None


# A name beats an alias, an exact match one ignoring case; an alias of one
# parameter finds it.
@pytest.mark.parametrize("asked, found", [("n", "n"), ("rser", "rs"), ("lvl", "level"), ("N", "n"),
                                          ("LVL", "level"), ("Width", "w")])
def test_one_parameter_by_name_or_alias(model_path, asked, found):
    result = run(model_path("param_texts"), "--param", asked, "--json")
    assert result.returncode == 0, result.stderr
    assert strict_json(result.stdout)["name"] == found


def test_json_and_one_parameter(model_path):
    path = model_path("revisions_04_352")
    result = run(path, "--json")
    assert result.returncode == 0
    assert json.loads(result.stdout) == _summary.summary(path)
    # An alias, and a name in another case, find the parameter.
    for name in ("res", "R"):
        result = run(path, "--param", name, "--json")
        assert result.returncode == 0, result.stderr
        assert json.loads(result.stdout)["name"] == "r"
    text = run(path, "--param", "c").stdout.splitlines()
    assert text[0] == "c (parameter 2)"
    assert "  aliases:     cap" in text and "  default:     1e-12" in text


@pytest.mark.parametrize("args, status, message", [
    (["--param", "rr"], 2, "corvel: model 'varactor' has no parameter 'rr'; did you mean 'r'?"),
    (["--model", "nothing"], 1, "corvel: cannot load {path}: OSDI: library has no model named 'nothing'"),
])
def test_refusals_are_one_line_with_a_status(model_path, args, status, message):
    path = model_path("revisions_04_352")
    result = run(path, *args)
    assert result.returncode == status and result.stdout == ""
    assert result.stderr.splitlines() == [line for line in result.stderr.splitlines() if line]
    assert len(result.stderr.splitlines()) == 1
    assert result.stderr.startswith(message.format(path=path))


def bare(tmp_path, name, make):
    """`name`, a file or folder in tmp_path made by make(path): the command
    runs there and is given the name without a slash."""
    make(tmp_path / name)
    return name


def folder(path):
    path.mkdir()


@pytest.mark.parametrize("make, message", [
    (lambda tmp, model_path: tmp / "missing.osdi", "missing.osdi"),
    (lambda tmp, model_path: model_path("bad_version_05"), "version 0.5"),
    (lambda tmp, model_path: truncated(tmp / "truncated.osdi"), "truncated"),
    (lambda tmp, model_path: bare(tmp, "missing.osdi", lambda p: None), "No such file or directory"),
    (lambda tmp, model_path: bare(tmp, "cut.osdi", truncated), "the file is truncated"),
    (lambda tmp, model_path: bare(tmp, "folder.osdi", folder), "it is a directory"),
    (lambda tmp, model_path: bare(tmp, "empty.osdi", lambda p: p.write_bytes(b"")), "the file is empty"),
    (lambda tmp, model_path: bare(tmp, "notes.txt", lambda p: p.write_text("a model\n")),
     "not an ELF shared library"),
    (lambda tmp, model_path: os.fsdecode(b"caf\xe9.osdi"), "the file name is not valid UTF-8"),
], ids=["missing file", "unknown version", "truncated file", "bare missing", "bare truncated",
        "bare folder", "bare empty", "bare text", "non-UTF-8 name"])
def test_a_library_that_does_not_load(tmp_path, model_path, make, message):
    # Run in tmp_path, which is also on the loader's search path: a name
    # without a slash must be the file there, checked as any other.
    env = dict(os.environ, LD_LIBRARY_PATH=f"{tmp_path}:{os.environ.get('LD_LIBRARY_PATH', '')}")
    result = run(make(tmp_path, model_path), cwd=tmp_path, env=env)
    assert result.returncode == 1 and result.stdout == "", result.stderr
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("corvel: cannot load ") and message in lines[0], lines


def test_a_library_named_without_a_slash_is_the_one_in_the_current_folder(tmp_path):
    shutil.copyfile(PACKAGED / "diode.osdi", tmp_path / "mydiode.osdi")
    result = run("mydiode.osdi", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("diode: OSDI 0.4 model from mydiode.osdi\n")


def test_output_cut_short_by_its_reader_ends_quietly():
    read, write = os.pipe()
    os.close(read)  # the reader is gone before anything is written, as after `| head -0`
    try:
        result = subprocess.run([sys.executable, "-m", "corvel", str(PACKAGED / "mosfet.osdi")],
                                stdout=write, stderr=subprocess.PIPE, text=True, timeout=120)
    finally:
        os.close(write)
    assert (result.returncode, result.stderr) == (0, "")


def truncated(path):
    data = (PACKAGED / "diode.osdi").read_bytes()
    path.write_bytes(data[: len(data) // 2])
    return path


def test_the_documented_summary_is_what_the_command_prints():
    page = (pathlib.Path(__file__).resolve().parents[2] / "docs" / "model-summary.md").read_text()
    documented = page.split("prints\n\n```text\n", 1)[1].split("\n```", 1)[0]
    printed = run(PACKAGED / "diode.osdi").stdout.replace(str(PACKAGED.parent), ".../site-packages/corvel")
    assert printed.rstrip("\n") == documented

#!/usr/bin/env python3
"""Checks that the folders of the core include only downward, and that the
bindings reach the core only through its declared surface.

The folders of core/, lowest first; a folder may include its own headers and
those of the layers below it, never a sibling of its own layer or anything
above. corvel.h, the C interface, is included by api/ alone: the folders below
work in their own types and leave the C types to the entry points. Its named
values, corvel_constants.h (plain C constants, including nothing), may be
included anywhere, so that each value is written once.

The bindings (the Python module and the XLA handlers) sit above every layer:
they include corvel.h, their own headers, outside libraries' headers and,
of the core's internal headers, only those of BINDINGS_HEADERS. Their XLA
face (bindings/xla) includes nothing of Python (nanobind, Python.h): the
Python face (bindings/python) builds on it, never the other way round.

Usage: check_core_layers.py CORE_DIR [BINDINGS_DIR]  check the trees, print each violation
       check_core_layers.py --self-test             check that each kind of violation is found
"""
import re
import sys
import tempfile
from pathlib import Path

LAYERS = [
    ["common"],              # status, diagnostics, thread pool, process-wide objects
    ["osdi"],                # the model record, descriptor layout, binding, loading
    ["registry"],            # loaded models by id
    ["introspect", "eval", "linalg"],  # queries and report; device setup and evaluation;
                                       # lockstep LU of many matrices
    ["handles"],             # batch handles: registry, setup, queries, evaluation
    ["api"],                 # the extern "C" entry points of corvel.h
]
RANK = {folder: rank for rank, layer in enumerate(LAYERS) for folder in layer}
INTERFACE = "corvel.h"
CONSTANTS = "corvel_constants.h"
SOURCE_SUFFIXES = {".h", ".cpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
# The core's internal headers the bindings may include: the status-returning
# evaluations the handlers dispatch to, their output records, the reading of
# the parallel threshold they pass down, and the registries (to name an
# unknown model, handle or plan rather than the sizes it fails).
BINDINGS_HEADERS = frozenset({"common/parallel_policy.h", "common/status.h",
                              "eval/call_outputs.h", "eval/direct_batch.h",
                              "eval/output_sets.h", "handles/handle_eval.h",
                              "handles/handle_registry.h",
                              "linalg/lockstep_registry.h", "registry/registry.h"})


def includes(path: Path):
    """(line number, quoted, target) of each #include in a source file."""
    for number, line in enumerate(path.read_text().splitlines(), 1):
        match = INCLUDE.match(line)
        if match:
            yield number, match.group(1) == '"', match.group(2)


def sources(root: Path):
    return [p for p in sorted(root.rglob("*")) if p.is_file() and p.suffix in SOURCE_SUFFIXES]


def check(core: Path) -> tuple[list[str], int]:
    """The violations found under `core`, and the number of includes checked."""
    problems, checked = [], 0
    for entry in sorted(core.iterdir()):
        if entry.is_dir() and entry.name not in RANK:
            problems.append(f"{entry.name}/: a folder with no place in the layer order")
    for path in sources(core):
        relative = path.relative_to(core)
        folder = relative.parts[0] if len(relative.parts) > 1 else None
        if folder is None and relative.name not in (INTERFACE, CONSTANTS):
            problems.append(f"{relative}: a source file outside every folder")
        for number, quoted, target in includes(path):
            target_folder = target.split("/")[0] if "/" in target else None
            where = f"{relative}:{number}: #include {target}"
            if not quoted:
                # A core header reached through the system include path.
                if target_folder in RANK or target in (INTERFACE, CONSTANTS):
                    problems.append(f"{where}: core headers are included with quotes")
                continue
            checked += 1
            if target == CONSTANTS:
                if relative.name == CONSTANTS:
                    problems.append(f"{where}: the constants include nothing")
            elif relative.name == CONSTANTS:
                problems.append(f"{where}: the constants include no core header")
            elif target == INTERFACE:
                if folder != "api":
                    problems.append(f"{where}: only api/ includes the C interface")
            elif target_folder not in RANK or ".." in target.split("/"):
                problems.append(f"{where}: not a header of a core folder")
            elif not (core / target).is_file():
                problems.append(f"{where}: no such header")
            elif folder is None:
                problems.append(f"{where}: the C interface includes no core header")
            elif target_folder != folder and RANK[target_folder] >= RANK[folder]:
                problems.append(f"{where}: {folder}/ may include only lower layers")
    return problems, checked


def check_bindings(bindings: Path, core: Path,
                   allowed: frozenset = BINDINGS_HEADERS) -> tuple[list[str], int]:
    """The violations found under `bindings`, and the number of core includes checked."""
    problems, checked = [], 0
    for path in sources(bindings):
        relative = path.relative_to(bindings)
        for number, quoted, target in includes(path):
            folder = target.split("/")[0] if "/" in target else None
            where = f"bindings/{relative}:{number}: #include {target}"
            core_header = folder in RANK or target in (INTERFACE, CONSTANTS)
            if relative.parts[0] == "xla" and (target.startswith("nanobind/") or target == "Python.h"):
                problems.append(f"{where}: the XLA face includes nothing of Python")
            if not quoted:
                if core_header:
                    problems.append(f"{where}: core headers are included with quotes")
                continue
            if target in (INTERFACE, CONSTANTS):
                checked += 1
            elif folder is None or folder == "..":
                if not (path.parent / target).is_file():
                    problems.append(f"{where}: not a header of the bindings")
                elif relative.parts[0] == "xla" and "python" in (path.parent / target).resolve().parts[-2:]:
                    problems.append(f"{where}: the XLA face includes nothing of the Python face")
            elif folder in RANK:
                checked += 1
                if target not in allowed:
                    problems.append(f"{where}: not among the core headers the bindings may include")
                elif not (core / target).is_file():
                    problems.append(f"{where}: no such header")
    return problems, checked


def self_test() -> int:
    """Every kind of violation in an otherwise clean tree is reported."""
    clean = {
        "corvel.h": '#include <stddef.h>\n#include "corvel_constants.h"\n',
        "corvel_constants.h": "",
        "common/status.h": "#include <string>\n",
        "osdi/record.h": '#include "common/status.h"\n',
        "eval/kernel.cpp": '#include "osdi/record.h"\n#include "eval/kernel.h"\n',
        "eval/kernel.h": '#include "corvel_constants.h"\n',
        "introspect/report.h": "",
        "api/entry.cpp": '#include "corvel.h"\n#include "eval/kernel.h"\n',
    }
    faults = {
        "upward": ("osdi/record.h", '#include "eval/kernel.h"\n'),
        "sibling": ("eval/kernel.h", '#include "introspect/report.h"\n'),
        "interface below api": ("eval/kernel.h", '#include "corvel.h"\n'),
        "constants include the core": ("corvel_constants.h", '#include "common/status.h"\n'),
        "angle brackets": ("api/entry.cpp", "#include <eval/kernel.h>\n"),
        "relative path": ("eval/kernel.h", '#include "../osdi/record.h"\n'),
        "bare name": ("eval/kernel.h", '#include "kernel.h"\n'),
        "missing header": ("eval/kernel.h", '#include "osdi/gone.h"\n'),
        "unplaced folder": ("extras/tool.cpp", ""),
        "loose source file": ("tool.cpp", ""),
    }

    def tree(root: Path, files: dict) -> Path:
        for name, text in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        return root

    clean_bindings = {
        "xla/handlers.h": "#include <cstddef>\n",
        "xla/handlers.cpp": '#include "handlers.h"\n#include "corvel.h"\n#include "eval/kernel.h"\n'
                            '#include "xla/ffi/api/ffi.h"\n',
        "python/module.cpp": '#include <nanobind/nanobind.h>\n#include "../xla/handlers.h"\n',
        "python/module.h": "",
    }
    binding_faults = {
        "bindings reach an undeclared header": ("xla/handlers.cpp", '#include "osdi/record.h"\n'),
        "bindings use angle brackets": ("xla/handlers.cpp", "#include <eval/kernel.h>\n"),
        "bindings miss their own header": ("xla/handlers.cpp", '#include "gone.h"\n'),
        "the XLA face includes nanobind": ("xla/handlers.h", "#include <nanobind/nanobind.h>\n"),
        "the XLA face includes the Python face": ("xla/handlers.cpp", '#include "../python/module.h"\n'),
    }
    allowed = frozenset({"eval/kernel.h"})

    def trees(root: Path, files: dict, binding_files: dict) -> tuple[list[str], int]:
        core = tree(root / "core", files)
        bindings = tree(root / "bindings", binding_files)
        problems, checked = check(core)
        more, more_checked = check_bindings(bindings, core, allowed)
        return problems + more, checked + more_checked

    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        problems, checked = trees(Path(tmp) / "clean", clean, clean_bindings)
        if problems or checked != 9:
            failures.append(f"clean tree: {problems}, {checked} includes checked")
        for kind, (name, text) in faults.items():
            files = dict(clean)
            files[name] = files.get(name, "") + text
            problems, _ = trees(Path(tmp) / kind.replace(" ", "_"), files, clean_bindings)
            if len(problems) != 1:
                failures.append(f"{kind}: expected one violation, got {problems}")
        for kind, (name, text) in binding_faults.items():
            files = dict(clean_bindings)
            files[name] = files.get(name, "") + text
            problems, _ = trees(Path(tmp) / kind.replace(" ", "_"), clean, files)
            if len(problems) != 1:
                failures.append(f"{kind}: expected one violation, got {problems}")
        faults = {**faults, **binding_faults}
    for failure in failures:
        print(failure)
    print("self-test", "failed" if failures else f"passed ({len(faults)} kinds of violation)")
    return 1 if failures else 0


def main(argv: list[str]) -> int:
    if argv == ["--self-test"]:
        return self_test()
    if len(argv) not in (1, 2):
        print(__doc__)
        return 2
    problems, checked = check(Path(argv[0]))
    if len(argv) == 2:
        more, bindings_checked = check_bindings(Path(argv[1]), Path(argv[0]))
        problems += more
        if bindings_checked == 0:
            print("no core includes found in the bindings: wrong directory?")
            return 1
        checked += bindings_checked
    for problem in problems:
        print(problem)
    if checked == 0:
        print("no core includes found: wrong directory?")
        return 1
    print(f"{checked} includes checked, {len(problems)} violations")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

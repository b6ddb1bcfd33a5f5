#!/usr/bin/env python3
"""Checks that the folders of the core include only downward.

The folders of core/, lowest first; a folder may include its own headers and
those of the layers below it, never a sibling of its own layer or anything
above. corvel.h, the C interface, is included by api/ alone: the folders below
work in their own types and leave the C types to the entry points.

Usage: check_core_layers.py CORE_DIR     check the tree, print each violation
       check_core_layers.py --self-test  check that each kind of violation is found
"""
import re
import sys
import tempfile
from pathlib import Path

LAYERS = [
    ["common"],              # status, diagnostics, thread pool, process-wide objects
    ["osdi"],                # the model record, descriptor layout, binding, loading
    ["registry"],            # loaded models by id
    ["introspect", "eval"],  # queries and report; device setup and evaluation
    ["handles"],             # batch handles: registry, setup, queries, evaluation
    ["api"],                 # the extern "C" entry points of corvel.h
]
RANK = {folder: rank for rank, layer in enumerate(LAYERS) for folder in layer}
INTERFACE = "corvel.h"
SOURCE_SUFFIXES = {".h", ".cpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def check(core: Path) -> tuple[list[str], int]:
    """The violations found under `core`, and the number of includes checked."""
    problems, checked = [], 0
    for entry in sorted(core.iterdir()):
        if entry.is_dir() and entry.name not in RANK:
            problems.append(f"{entry.name}/: a folder with no place in the layer order")
    for path in sorted(core.rglob("*")):
        if not path.is_file() or path.suffix not in SOURCE_SUFFIXES:
            continue
        relative = path.relative_to(core)
        folder = relative.parts[0] if len(relative.parts) > 1 else None
        if folder is None and relative.name != INTERFACE:
            problems.append(f"{relative}: a source file outside every folder")
        for number, line in enumerate(path.read_text().splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            quoted, target = match.group(1) == '"', match.group(2)
            target_folder = target.split("/")[0] if "/" in target else None
            where = f"{relative}:{number}: #include {target}"
            if not quoted:
                # A core header reached through the system include path.
                if target_folder in RANK or target == INTERFACE:
                    problems.append(f"{where}: core headers are included with quotes")
                continue
            checked += 1
            if target == INTERFACE:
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


def self_test() -> int:
    """Every kind of violation in an otherwise clean tree is reported."""
    clean = {
        "corvel.h": "#include <stddef.h>\n",
        "common/status.h": "#include <string>\n",
        "osdi/record.h": '#include "common/status.h"\n',
        "eval/kernel.cpp": '#include "osdi/record.h"\n#include "eval/kernel.h"\n',
        "eval/kernel.h": "",
        "introspect/report.h": "",
        "api/entry.cpp": '#include "corvel.h"\n#include "eval/kernel.h"\n',
    }
    faults = {
        "upward": ("osdi/record.h", '#include "eval/kernel.h"\n'),
        "sibling": ("eval/kernel.h", '#include "introspect/report.h"\n'),
        "interface below api": ("eval/kernel.h", '#include "corvel.h"\n'),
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

    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        problems, checked = check(tree(Path(tmp) / "clean", clean))
        if problems or checked != 5:
            failures.append(f"clean tree: {problems}, {checked} includes checked")
        for kind, (name, text) in faults.items():
            files = dict(clean)
            files[name] = files.get(name, "") + text
            problems, _ = check(tree(Path(tmp) / kind.replace(" ", "_"), files))
            if len(problems) != 1:
                failures.append(f"{kind}: expected one violation, got {problems}")
    for failure in failures:
        print(failure)
    print("self-test", "failed" if failures else f"passed ({len(faults)} kinds of violation)")
    return 1 if failures else 0


def main(argv: list[str]) -> int:
    if argv == ["--self-test"]:
        return self_test()
    if len(argv) != 1:
        print(__doc__)
        return 2
    problems, checked = check(Path(argv[0]))
    for problem in problems:
        print(problem)
    if checked == 0:
        print("no core includes found: wrong directory?")
        return 1
    print(f"{checked} includes checked, {len(problems)} violations")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

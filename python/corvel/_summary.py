"""What a model library holds: the summary ``python -m corvel LIBRARY`` prints.

Everything comes from the extension's queries; nothing here imports JAX, so
the command answers in the time a load takes.
"""

from __future__ import annotations

import argparse
import contextlib
import difflib
import json
import math
import os
import sys
from typing import Any, Iterator, Sequence

import corvel
from corvel._names import parameter_matches

GROUND = -1  # a pair's node index for ground, as the pair queries give it
_TYPES = {corvel.PARAM_TYPE_REAL: "real", corvel.PARAM_TYPE_INT: "int", corvel.PARAM_TYPE_STR: "str"}
_KINDS = {corvel.PARAM_KIND_MODEL: "model", corvel.PARAM_KIND_INST: "instance",
          corvel.PARAM_KIND_OPVAR: "opvar"}


class SummaryError(Exception):
    """A failure the command reports in one line, with its exit status."""

    def __init__(self, message: str, status: int) -> None:
        super().__init__(message)
        self.status = status


@contextlib.contextmanager
def _quiet_stderr() -> Iterator[None]:
    """Keeps the core's own diagnostic line off the terminal during a load:
    the command prints the same message once, in its own words."""
    sys.stderr.flush()
    saved = os.dup(2)
    try:
        with open(os.devnull, "w") as null:
            os.dup2(null.fileno(), 2)
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)


def load(path: str, model: str | None = None) -> Any:
    """Loads the library (its version read from the file) or raises SummaryError
    with the core's message."""
    try:
        path.encode("utf-8")
    except UnicodeEncodeError:
        # A file name whose bytes are not UTF-8 reaches Python with surrogates
        # in their place, which the core's UTF-8 interface cannot take.
        raise SummaryError(f"corvel: cannot load {path}: the file name is not valid UTF-8", 1) from None
    with _quiet_stderr():
        meta = corvel.load_osdi_library(path, version=None, model=model)
        message = "" if meta.success else corvel.get_last_error()
    if not meta.success:
        raise SummaryError(f"corvel: cannot load {path}: {message or 'unknown error'}", 1)
    return meta


def _node(names: Sequence[str], index: int) -> str | None:
    return None if index == GROUND else names[index]


def summary(path: str, model: str | None = None) -> dict:
    """The library's summary as plain data: what ``--json`` prints (see to_json).

    A default is None for a parameter without one (NaN from the core).
    """
    meta = load(path, model)
    mid = meta.model_id
    nodes = corvel.get_node_names(mid)
    flags = corvel.get_param_flags(mid)
    defaults = corvel.get_param_defaults(mid)
    parameters = []
    for pid, (name, flag) in enumerate(zip(corvel.get_param_names(mid), flags)):
        default = defaults[pid]
        parameters.append({
            "id": pid,
            "name": name,
            "aliases": corvel.get_param_aliases(mid, pid),
            "type": _TYPES.get(flag & corvel.PARAM_TYPE_MASK, "?"),
            "kind": _KINDS.get(flag & corvel.PARAM_KIND_MASK, "?"),
            "units": corvel.get_param_units(mid, pid),
            "description": corvel.get_param_description(mid, pid),
            "default": None if math.isnan(default) else default,
        })
    opvars = [{"name": n, "units": u, "description": d}
              for n, u, d in zip(corvel.get_opvar_names(mid), corvel.get_opvar_units(mid),
                                 corvel.get_opvar_descriptions(mid))]
    return {
        "path": os.fspath(path),
        "name": corvel.get_model_name(mid),
        "osdi_version": f"0.{meta.osdi_version}",
        "nodes": [{"name": n, "terminal": k < meta.num_pins} for k, n in enumerate(nodes)],
        "collapsible_pairs": [[_node(nodes, a), _node(nodes, b)]
                              for a, b in corvel.get_collapsible_pairs(mid)],
        "num_states": meta.num_states,
        "parameters": parameters,
        "noise_sources": [{"name": n, "nodes": [_node(nodes, a), _node(nodes, b)]}
                          for n, (a, b) in zip(corvel.get_noise_source_names(mid),
                                               corvel.get_noise_source_pairs(mid))],
        "opvars": opvars,
    }


def find_parameter(info: dict, name: str) -> dict:
    """The parameter called `name`, or with `name` as an alias, as
    Model.param_index finds it: a name beats an alias, an exact match one
    ignoring case; SummaryError where that is ambiguous or finds nothing."""
    params = info["parameters"]
    names = [p["name"] for p in params]
    folded = [params[k] for k in parameter_matches(name, names, [p["aliases"] for p in params])]
    if len(folded) == 1:
        return folded[0]
    if folded:
        hint = f"; it matches {', '.join(repr(p['name']) for p in folded)}"
    else:
        close = difflib.get_close_matches(name, names, n=3) or difflib.get_close_matches(
            name.lower(), [n.lower() for n in names], n=3)
        hint = f"; did you mean {' or '.join(repr(c) for c in close)}?" if close else ""
    raise SummaryError(f"corvel: model '{info['name']}' has no parameter {name!r}{hint}", 2)


def to_json(data: Any) -> str:
    """The summary (or a part of it) as JSON text. JSON has no infinities: an
    infinite default is written as null, as is a parameter without one."""
    def finite(value: Any) -> Any:
        if isinstance(value, float) and not math.isfinite(value):
            return None
        if isinstance(value, dict):
            return {key: finite(item) for key, item in value.items()}
        if isinstance(value, list):
            return [finite(item) for item in value]
        return value
    return json.dumps(finite(data), indent=2, allow_nan=False)


def _value(value: float | None) -> str:
    if value is None:
        return "-"
    return str(int(value)) if float(value).is_integer() and abs(value) < 1e15 else f"{value:.6g}"


def _table(rows: list[list[str]], indent: str = "  ") -> list[str]:
    """Left-aligned columns; the last column is not padded."""
    widths = [max(len(row[c]) for row in rows) for c in range(len(rows[0]))]
    return [indent + "  ".join(cell.ljust(widths[c]) if c < len(row) - 1 else cell
                                for c, cell in enumerate(row)).rstrip() for row in rows]


def parameter_text(param: dict) -> str:
    lines = [f"{param['name']} (parameter {param['id']})"]
    for label, value in (("aliases", ", ".join(param["aliases"]) or "-"),
                         ("type", param["type"]), ("kind", param["kind"]),
                         ("units", param["units"] or "-"), ("default", _value(param["default"])),
                         ("description", param["description"] or "-")):
        lines.append(f"  {label + ':':<13}{value}")
    return "\n".join(lines)


def summary_text(info: dict) -> str:
    nodes = info["nodes"]
    terminals = sum(n["terminal"] for n in nodes)
    out = [f"{info['name']}: OSDI {info['osdi_version']} model from {info['path']}", ""]
    out.append(f"nodes ({len(nodes)}: {terminals} terminals, {len(nodes) - terminals} internal; "
               f"{info['num_states']} states)")
    out += _table([[n["name"], "terminal" if n["terminal"] else "internal"] for n in nodes])
    pairs = info["collapsible_pairs"]
    out += ["", f"collapsible pairs ({len(pairs)}): the model may merge each pair into one node"]
    out += [f"  {a} - {b if b is not None else 'ground'}" for a, b in pairs]

    params = info["parameters"]
    out += ["", f"parameters ({len(params)}; default: the value a device set up without it takes)"]
    if params:
        rows = [["name", "aliases", "type", "kind", "units", "default", "description"]]
        rows += [[p["name"], ", ".join(p["aliases"]) or "-", p["type"], p["kind"], p["units"] or "-",
                  _value(p["default"]), p["description"] or "-"] for p in params]
        out += _table(rows)

    sources = info["noise_sources"]
    out += ["", f"noise sources ({len(sources)})"]
    out += _table([[s["name"], f"between {s['nodes'][0] or 'ground'} and {s['nodes'][1] or 'ground'}"]
                   for s in sources]) if sources else []

    opvars = info["opvars"]
    out += ["", f"operating-point variables ({len(opvars)})"]
    if opvars:
        rows = [["name", "units", "description"]]
        rows += [[o["name"], o["units"] or "-", o["description"] or "-"] for o in opvars]
        out += _table(rows)
    return "\n".join(out)


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m corvel",
        description="Print what an OSDI model library holds: its nodes, parameters "
                    "(with units and defaults), noise sources and operating-point variables.")
    parser.add_argument("library", help="the model library (.osdi file)")
    parser.add_argument("--json", action="store_true", help="print the summary as JSON")
    parser.add_argument("--param", metavar="NAME", help="only this parameter (name or alias)")
    parser.add_argument("--model", metavar="NAME", help="a model of a library that holds several")
    parser.add_argument("--version", action="version", version=f"corvel {corvel.__version__}")
    args = parser.parse_args(argv)
    try:
        info = summary(args.library, args.model)
        if args.param is not None:
            param = find_parameter(info, args.param)
            print(to_json(param) if args.json else parameter_text(param))
        else:
            print(to_json(info) if args.json else summary_text(info))
        sys.stdout.flush()
    except SummaryError as error:
        print(error, file=sys.stderr)
        return error.status
    except BrokenPipeError:
        # The reader stopped reading (`| head`): what it took is all it wanted.
        # Standard output goes nowhere from here, so that the flush at exit
        # cannot fail again.
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, sys.stdout.fileno())
        os.close(null)
    return 0

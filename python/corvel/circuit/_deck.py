"""SPICE decks read into a Circuit and its analyses, as ngspice reads them.

Reading goes in three passes. :class:`_Reader` turns files into logical
lines: comments stripped, ``+`` lines joined, ``.include`` and ``.lib FILE
SECTION`` expanded where they stand, ``.control`` blocks set aside.
:func:`_structure` groups the lines into subcircuit definitions and
``.if`` blocks. :class:`_Builder` then expands the top level and every
subcircuit instance into the circuit, evaluating parameters in each
instance's scope (its own, then its callers', then the globals) and
choosing ``.if`` branches per instance. Flattened names are ngspice's:
node ``x1.n2``, element ``r.x1.r5``, device ``n.x1.m1``.
"""

from __future__ import annotations

import copy
import dataclasses
import math
import os
import pathlib
import re
import secrets
from typing import Callable, Sequence

import numpy as np

import corvel.jax as cj

from . import _expr
from ._circuit import Circuit, Options
from ._errors import CircuitError
from ._samples import Samples
from ._waveforms import Exp, Pulse, Pwl, Sin

PATH_VARIABLE = "CORVEL_SPICE_PATH"


class DeckError(CircuitError):
    """A deck that cannot be read: the message names the file, the line and
    what was expected there."""


@dataclasses.dataclass(frozen=True)
class Line:
    """A logical line (continuations joined) and where it starts."""

    text: str
    file: str
    number: int

    def where(self) -> str:
        return f"{self.file}:{self.number}"


def _error(line: Line | None, message: str) -> DeckError:
    return DeckError(f"{line.where()}: {message}" if line is not None else message)


@dataclasses.dataclass(frozen=True)
class Analysis:
    """An analysis line: ``kind`` "op", "dc", "tran", "ac" or "noise" and its
    arguments by name, as :func:`run` passes them to the analysis."""

    kind: str
    args: dict
    line: Line


@dataclasses.dataclass
class Deck:
    """A deck read: its circuit, analyses (in deck order), options, title,
    the seed of its random draws and what the reader has to say (ignored
    card parameters, ``.control`` commands not run, options not used).

    ``samples`` is the Monte Carlo draw (a :class:`Samples` of ``count``
    samples, or None for one draw): every device parameter and element
    value a random function reached, per sample."""

    circuit: Circuit
    analyses: list[Analysis]
    options: Options
    title: str
    seed: int
    messages: list[str]
    samples: Samples | None = None
    libraries: dict = dataclasses.field(default_factory=dict)


# ---------------------------------------------------------------------------
# Pass 1: files into logical lines

_BAD_FIRST = set('=[]?()&%$"!:,\f')


def _strip_comment(text: str, control: bool) -> str:
    quote = None
    for k, ch in enumerate(text):
        if quote:
            if ch == quote:
                quote = None
            continue
        if ch in "'\"":
            quote = ch
        elif ch == ";":
            return text[:k]
        elif ch == "/" and text[k + 1:k + 2] == "/":
            return text[:k]
        elif ch == "$":
            if control:
                if text[k + 1:k + 2] in (" ", "\t", ""):
                    return text[:k]
            elif k > 0 and text[k - 1] in " \t,":
                return text[:k]
    return text


def _quotes_to_braces(text: str) -> str:
    out, inside = [], False
    for ch in text:
        if ch == "'":
            out.append("}" if inside else "{")
            inside = not inside
        else:
            out.append(ch)
    return "".join(out)


def _dot(text: str) -> str:
    return text.split(None, 1)[0].lower() if text.strip() else ""


class _Reader:
    """Reads the deck's files into logical lines, expanding includes and
    library sections at read time, and collects ``.control`` lines."""

    def __init__(self, search: Sequence[pathlib.Path], messages: list[str]):
        self.search = list(search)
        self.messages = messages
        self.control: list[Line] = []
        self.libraries: dict[pathlib.Path, list[Line]] = {}
        self.stack: list[pathlib.Path] = []

    def resolve(self, name: str, base: pathlib.Path, line: Line | None, what: str) -> pathlib.Path:
        """A file named in a deck: absolute as is, else beside the including
        file, else along the search path."""
        name = os.path.expandvars(os.path.expanduser(name.strip().strip('"').strip("'")))
        candidate = pathlib.Path(name)
        tried = [candidate] if candidate.is_absolute() else [base / name] + [d / name for d in self.search]
        for path in tried:
            if path.is_file():
                return path.resolve()
        raise _error(line, f"{what} {name!r} not found (looked in {', '.join(str(p.parent) for p in tried)})")

    def physical(self, text: str, file: str, top: bool) -> tuple[str, list[Line]]:
        """The logical lines of a file's text (the title line apart when ``top``)."""
        raw = text.replace("\r", "").split("\n")
        title = ""
        if top and raw:
            title = raw[0].strip()
            raw = raw[1:]
        lines: list[Line] = []
        control = False
        start = 2 if top else 1
        for number, physical in enumerate(raw, start=start):
            physical = physical.lstrip(" \t\ufeff")
            if not physical or physical[0] in "*#":
                continue
            if physical[0] == "@":
                break
            stripped = _strip_comment(physical, control).rstrip()
            if not stripped.strip():
                continue
            head = _dot(stripped)
            if head == ".control":
                if control:
                    raise _error(Line(stripped, file, number), ".control inside a .control block")
                control = True
                continue
            if head == ".endc":
                control = False
                continue
            if control:
                self.control.append(Line(stripped.strip(), file, number))
                continue
            if stripped[0] == "+":
                if not lines:
                    raise _error(Line(stripped, file, number), "a continuation line '+' with no line before it")
                prev = lines[-1]
                more = stripped[1:].strip()
                if _dot(prev.text) not in (".include", ".inc", ".includes", ".lib", ".libsave", ".osdi", ".title"):
                    more = more.lower()
                lines[-1] = Line(prev.text + " " + more, prev.file, prev.number)
                continue
            if stripped[0] in _BAD_FIRST:
                self.messages.append(f"{file}:{number}: a line starting with {stripped[0]!r} is read as a comment")
                continue
            text = stripped.strip()
            if _dot(text) not in (".include", ".inc", ".includes", ".lib", ".libsave", ".osdi", ".title"):
                text = text.lower()   # names are case-insensitive; file names keep their case
            lines.append(Line(text, file, number))
        if control:
            raise _error(Line("", file, len(raw) + start - 1), "a .control block without .endc")
        return title, lines

    def expand(self, lines: list[Line], base: pathlib.Path, libs: bool = True) -> list[Line]:
        """Lines with ``.include`` and ``.lib FILE SECTION`` replaced by what
        they name (in a library file, ``.lib`` lines wait until their section
        is taken: a section may name another of the same file)."""
        out: list[Line] = []
        for line in lines:
            head = _dot(line.text)
            words = line.text.split()
            if head in (".include", ".inc", ".includes"):
                if len(words) < 2:
                    raise _error(line, ".include needs a file name")
                path = self.resolve(line.text.split(None, 1)[1], base, line, "include file")
                out += self.read_file(path, line, libs)
            elif head in (".lib", ".libsave") and len(words) >= 3 and libs:
                path = self.resolve(words[1], base, line, "library file")
                out += self.section(path, words[2].lower(), line)
            else:
                out.append(line)
        return out

    def read_file(self, path: pathlib.Path, line: Line | None, libs: bool = True) -> list[Line]:
        if path in self.stack:
            raise _error(line, f"{path} includes itself")
        self.stack.append(path)
        try:
            _, lines = self.physical(path.read_text(errors="replace"), str(path), top=False)
            return self.expand(lines, path.parent, libs)
        finally:
            self.stack.pop()

    def section(self, path: pathlib.Path, name: str, line: Line) -> list[Line]:
        if path not in self.libraries:
            self.libraries[path] = self.read_file(path, line, libs=False)
        found = _sections(self.libraries[path])
        if name not in found:
            raise _error(line, f"library {path} has no section {name!r} (sections: {', '.join(found) or 'none'})")
        return self.expand(found[name], path.parent)


def _sections(lines: list[Line]) -> dict[str, list[Line]]:
    """The ``.lib NAME`` ... ``.endl`` sections of a library's lines."""
    found: dict[str, list[Line]] = {}
    current, opened = None, None
    for line in lines:
        head, words = _dot(line.text), line.text.split()
        if head == ".lib" and len(words) == 2 and current is None:
            current, opened = words[1].lower(), line
            found[current] = []
        elif head == ".endl":
            current = None
        elif current is not None:
            found[current].append(line)
    if current is not None:
        raise _error(opened, f"section {current!r} has no .endl")
    return found


def _outside_sections(lines: list[Line]) -> list[Line]:
    out, inside = [], None
    for line in lines:
        head, words = _dot(line.text), line.text.split()
        if head == ".lib" and len(words) == 2:
            inside = line
        elif head == ".endl":
            if inside is None:
                raise _error(line, ".endl without .lib")
            inside = None
        elif inside is None:
            out.append(line)
    if inside is not None:
        raise _error(inside, f"section {inside.text.split()[1]!r} has no .endl")
    return out


# ---------------------------------------------------------------------------
# Pass 2: structure

@dataclasses.dataclass
class _If:
    branches: list  # [(tree, line, items)]
    otherwise: list


@dataclasses.dataclass
class _Subckt:
    name: str
    ports: list[str]
    params: dict        # name -> (value, line): formals with defaults, then body .params
    items: list
    subckts: dict
    line: Line


_ASSIGN = re.compile(r"(?<![=<>!])\b([a-z_$][\w.\[\]$]*)\s*=(?!=)", re.I)


def _outside(text: str) -> list[bool]:
    """Which characters are outside braces and parentheses."""
    flags, depth = [], 0
    for ch in text:
        if ch in "{(":
            depth += 1
        flags.append(depth == 0)
        if ch in "})":
            depth = max(depth - 1, 0)
    return flags


def _split_assignments(text: str) -> tuple[str, list[tuple[str, str]]]:
    """``text`` as its positional part and its ``name=value`` pairs (values
    as written, a ``{...}`` kept whole)."""
    flags = _outside(text)
    matches = [m for m in _ASSIGN.finditer(text) if flags[m.start()]]
    if not matches:
        return text, []
    pairs = []
    for k, m in enumerate(matches):
        end = matches[k + 1].start() if k + 1 < len(matches) else len(text)
        value = text[m.end():end].strip().rstrip(",").strip()
        pairs.append((m.group(1).lower(), value))
    return text[:matches[0].start()], pairs


def _words(text: str) -> list[str]:
    """Tokens separated by blanks, commas and parentheses; ``{...}`` kept whole."""
    out, k, current = [], 0, ""
    while k < len(text):
        ch = text[k]
        if ch == "{":
            depth, j = 0, k
            while j < len(text):
                depth += {"{": 1, "}": -1}.get(text[j], 0)
                if depth == 0:
                    break
                j += 1
            current += text[k:j + 1]
            k = j + 1
            continue
        if ch in " \t,()":
            if current:
                out.append(current)
            current = ""
        else:
            current += ch
        k += 1
    if current:
        out.append(current)
    return out


def _value_tree(text: str, line: Line):
    """A value as written: a number, or an expression's tree."""
    text = text.strip()
    if text.startswith("{") and text.endswith("}"):
        text = text[1:-1]
    else:
        value = _expr.number(text)
        if value is not None and re.fullmatch(r"[+-]?[\d.][\w.+-]*", text):
            return ("num", value)
    try:
        return _expr.parse(text)
    except _expr.ExprError as error:
        raise _error(line, str(error)) from None


def _structure(lines: list[Line]):
    """The top level's items, global parameters and subcircuits, with
    ``.param`` lines inside ``.if`` branches taken out (they hold whatever
    the condition)."""
    top_params: dict = {}
    top = _Subckt("", [], top_params, [], {}, None)
    stack = [top]          # subcircuits being defined
    blocks: list = []      # open .if blocks: (block, item list it belongs to, line)
    items_stack = [top.items]

    def current_items():
        return items_stack[-1]

    for line in lines:
        head = _dot(line.text)
        scope = stack[-1]
        if head == ".subckt":
            words = line.text.split(None, 2)
            if len(words) < 2:
                raise _error(line, ".subckt needs a name")
            rest = line.text.split(None, 2)[2] if len(words) > 2 else ""
            positional, pairs = _split_assignments(rest)
            ports = [w.lower() for w in _words(positional) if w.lower() != "params:"]
            params = {name: (_value_tree(value, line), line) for name, value in pairs}
            sub = _Subckt(words[1].lower(), ports, params, [], {}, line)
            scope.subckts[sub.name] = sub
            stack.append(sub)
            items_stack.append(sub.items)
        elif head == ".ends":
            if len(stack) == 1:
                raise _error(line, ".ends without .subckt")
            if blocks and blocks[-1][2] is stack[-1]:
                raise _error(blocks[-1][3], ".if without .endif before .ends")
            stack.pop()
            items_stack.pop()
        elif head == ".param":
            for name, value in _split_assignments(line.text.split(None, 1)[1] if len(line.text.split()) > 1
                                                  else "")[1]:
                scope.params.pop(name, None)   # the last definition wins
                scope.params[name] = (_value_tree(value, line), line)
        elif head in (".if", ".elseif"):
            cond = line.text.split(None, 1)[1] if len(line.text.split()) > 1 else ""
            tree = _value_tree("{" + cond.strip() + "}", line)
            if head == ".if":
                block = _If([(tree, line, [])], [])
                current_items().append(block)
                blocks.append((block, current_items, stack[-1], line))
                items_stack.append(block.branches[0][2])
            else:
                if not blocks or blocks[-1][2] is not stack[-1]:
                    raise _error(line, ".elseif without .if")
                items_stack.pop()
                blocks[-1][0].branches.append((tree, line, []))
                items_stack.append(blocks[-1][0].branches[-1][2])
        elif head == ".else":
            if not blocks or blocks[-1][2] is not stack[-1]:
                raise _error(line, ".else without .if")
            items_stack.pop()
            items_stack.append(blocks[-1][0].otherwise)
        elif head == ".endif":
            if not blocks or blocks[-1][2] is not stack[-1]:
                raise _error(line, ".endif without .if")
            items_stack.pop()
            blocks.pop()
        elif head in (".end", ".title"):
            continue
        else:
            current_items().append(line)
    if blocks:
        raise _error(blocks[-1][3], ".if without .endif")
    if len(stack) > 1:
        raise _error(stack[-1].line, f"subcircuit {stack[-1].name!r} has no .ends")
    return top


# ---------------------------------------------------------------------------
# Pass 3: expansion

class _Scope:
    """Parameters of the top level or of one subcircuit instance: values
    given (X-line actuals), definitions evaluated on first use (formals'
    defaults, body and global ``.param``), then the caller's scope. A
    parameter whose definition calls a random function draws anew at every
    use, as ngspice rewrites it into a function."""

    def __init__(self, definitions: dict, given: dict, parent: "_Scope | None", draws: _expr.Draws, path: str):
        self.definitions, self.values, self.parent = definitions, dict(given), parent
        self.draws, self.path = draws, path
        self.busy: set[str] = set()
        self.multiplier = None      # an X line's m= the subcircuit does not declare
        self.models: dict = {}
        self.subckts: dict = {}

    def lookup(self, name: str):
        scope = self
        while scope is not None:
            if name in scope.values:
                return scope.values[name]
            if name in scope.definitions:
                return scope._define(name)
            scope = scope.parent
        raise _expr.ExprError(f"undefined parameter {name!r}")

    def _define(self, name: str):
        tree, line = self.definitions[name]
        if name in self.busy:
            raise _error(line, f"parameter {name!r} depends on itself")
        self.busy.add(name)
        try:
            value = _expr.evaluate(tree, self.lookup, self.draws)
        except _expr.ExprError as error:
            raise _error(line, f"{name}: {error}") from None
        finally:
            self.busy.discard(name)
        if not _expr.has_random(tree):
            self.values[name] = value
        return value

    def value(self, tree, line: Line, what: str = ""):
        try:
            return _expr.evaluate(tree, self.lookup, self.draws)
        except _expr.ExprError as error:
            raise _error(line, f"{what + ': ' if what else ''}{error}") from None

    def model(self, name: str):
        scope = self
        while scope is not None:
            if name in scope.models:
                return scope.models[name]
            scope = scope.parent
        return None

    def subckt(self, name: str):
        scope = self
        while scope is not None:
            if name in scope.subckts:
                return scope.subckts[name]
            scope = scope.parent
        return None


_OPTION_NAMES = {f.name for f in dataclasses.fields(Options)}
_WAVE_KEYWORDS = {"pulse": Pulse, "sin": Sin, "exp": Exp, "pwl": Pwl}


def _scalar(value, line: Line, what: str) -> float:
    if np.ndim(value) != 0:
        raise _error(line, f"{what} varies between samples, which this reader does not support here")
    return float(value)


def _named_last(line: Line, lookup, what: str):
    """An X or N line's words, its ``name=value`` pairs, and the subcircuit
    or model its last word names (lowercased) with what ``lookup`` finds
    for it.

    Raises:
        DeckError: fewer than two words, or ``lookup`` finds nothing (None).
    """
    positional, pairs = _split_assignments(line.text)
    words = _words(positional)
    if len(words) < 2:
        raise _error(line, f"{words[0]}: expected nodes and a {what} name")
    name = words[-1].lower()
    found = lookup(name)
    if found is None:
        raise _error(line, f"{words[0]}: unknown {what} {name!r}")
    return words, pairs, name, found


class _Builder:
    def __init__(self, circuit: Circuit, draws: _expr.Draws, libraries: dict, messages: list[str]):
        self.circuit, self.draws, self.libraries, self.messages = circuit, draws, libraries, messages
        self.sampled_devices: dict = {}
        self.sampled_elements: dict = {}
        self.models: dict = {}     # module type -> cj.Model
        self.warned: set = set()

    # -- values

    def number(self, scope: _Scope, token: str, line: Line, what: str):
        if token.startswith("{"):
            return scope.value(_value_tree(token, line), line, what)
        value = _expr.number(token)
        if value is None:
            raise _error(line, f"{what}: expected a number or {{expression}}, found {token!r}")
        return value

    def element_value(self, name: str, value, line: Line) -> float:
        """An element's value for the circuit; a value drawn per sample goes
        to the samples, its mean to the circuit."""
        if np.ndim(value) == 0:
            return float(value)
        self.sampled_elements[name] = np.asarray(value)
        return float(np.mean(value))

    # -- expansion

    def expand(self, items: list, scope: _Scope, nodes: dict):
        # Models first, so that an element may name a model defined after it.
        for item in items:
            if isinstance(item, Line) and _dot(item.text) == ".model":
                self.define_model(item, scope)
        for item in items:
            if isinstance(item, _If):
                for tree, line, branch in item.branches:
                    cond = scope.value(tree, line, ".if condition")
                    if np.ndim(cond) != 0 and np.any(cond != 0) != np.all(cond != 0):
                        raise _error(line, ".if condition differs between samples")
                    if np.any(cond != 0):
                        self.expand(branch, scope, nodes)
                        break
                else:
                    self.expand(item.otherwise, scope, nodes)
            elif not item.text.startswith("."):
                self.element(item, scope, nodes)
            elif scope.path and _dot(item.text) != ".model":
                self.messages.append(f"{item.where()}: {_dot(item.text)} inside a subcircuit is not supported; "
                                     "ignored")

    def define_model(self, item: Line, scope: _Scope):
        words = item.text.split(None, 3)
        if len(words) < 3:
            raise _error(item, ".model needs a name and a type")
        rest = (words[3] if len(words) > 3 else "").strip()
        if rest.startswith("(") and rest.endswith(")"):
            rest = rest[1:-1]
        positional, pairs = _split_assignments(rest)
        if positional.strip():
            raise _error(item, f".model: unexpected {positional.strip()!r} (expected name=value pairs)")
        scope.models[words[1].lower()] = (words[2].lower(), [(n, _value_tree(v, item)) for n, v in pairs],
                                          scope, item)

    def node(self, name: str, scope: _Scope, nodes: dict) -> str:
        name = name.lower()
        if name in ("0", "gnd"):
            return "0"
        if name in nodes:
            return nodes[name]
        return f"{scope.path}.{name}" if scope.path else name

    def flat_name(self, name: str, scope: _Scope) -> str:
        name = name.lower()
        return f"{name[0]}.{scope.path}.{name}" if scope.path else name

    def element(self, line: Line, scope: _Scope, nodes: dict):
        letter = line.text[0].lower()
        handler = {"r": self.passive, "c": self.passive, "l": self.passive, "v": self.source, "i": self.source,
                   "e": self.controlled, "g": self.controlled, "f": self.controlled, "h": self.controlled,
                   "n": self.osdi_device, "x": self.instance}.get(letter)
        if handler is None:
            raise _error(line, f"element {line.text.split()[0]!r}: this reader takes R C L V I E F G H, "
                               "N (OSDI devices) and X lines")
        try:
            handler(line, scope, nodes)
        except DeckError:
            raise
        except CircuitError as error:   # the circuit refused it: say which line
            raise _error(line, str(error)) from None

    def passive(self, line: Line, scope: _Scope, nodes: dict):
        positional, pairs = _split_assignments(line.text)
        words = _words(positional)
        if len(words) < 3:
            raise _error(line, f"{words[0]}: expected two nodes and a value")
        name = self.flat_name(words[0], scope)
        a, b = (self.node(n, scope, nodes) for n in words[1:3])
        keys = dict(pairs)
        value_token = words[3] if len(words) > 3 else None
        kind = name[0]
        main = {"r": ("r", "resistance"), "c": ("c", "capacitance"), "l": ("l", "inductance")}[kind]
        for key in main:
            if key in keys:
                value_token = None
                value = scope.value(_value_tree(keys.pop(key), line), line, f"{words[0]} {key}")
                break
        else:
            if value_token is None:
                raise _error(line, f"{words[0]}: expected a value")
            value = self.number(scope, value_token, line, words[0])
        if len(words) > 4:
            raise _error(line, f"{words[0]}: unexpected {' '.join(words[4:])!r} (model names on R, C, L "
                               "are not supported)")
        m = scope.value(_value_tree(keys.pop("m"), line), line, "m") if "m" in keys else 1.0
        m = scope.multiplier if scope.multiplier is not None else m
        ic = scope.value(_value_tree(keys.pop("ic"), line), line, "ic") if "ic" in keys and kind != "r" else None
        for key in keys:
            self.messages.append(f"{line.where()}: {words[0]}: parameter {key!r} ignored")
        if kind == "r":
            self.circuit.resistor(name, a, b, self.element_value(name, np.divide(value, m), line))
        elif kind == "c":
            self.circuit.capacitor(name, a, b, self.element_value(name, np.multiply(value, m), line),
                                   ic=None if ic is None else _scalar(ic, line, "ic"))
        else:
            self.circuit.inductor(name, a, b, self.element_value(name, np.divide(value, m), line),
                                  ic=None if ic is None else _scalar(ic, line, "ic"))

    def source(self, line: Line, scope: _Scope, nodes: dict):
        positional, pairs = _split_assignments(line.text)
        words = _words(positional)
        if len(words) < 3:
            raise _error(line, f"{words[0]}: expected two nodes")
        name = self.flat_name(words[0], scope)
        plus, minus = (self.node(n, scope, nodes) for n in words[1:3])
        rest = words[3:]
        dc, ac, phase, waveform, k = None, 0.0, 0.0, None, 0

        def is_value(token):
            return token.startswith("{") or _expr.number(token) is not None

        while k < len(rest):
            word = rest[k].lower()
            if word == "dc":
                if k + 1 >= len(rest) or not is_value(rest[k + 1]):
                    raise _error(line, f"{words[0]}: expected a value after 'dc'")
                dc = self.number(scope, rest[k + 1], line, words[0])
                k += 2
            elif word == "ac":
                ac, k = 1.0, k + 1
                if k < len(rest) and is_value(rest[k]):
                    ac, k = self.number(scope, rest[k], line, words[0]), k + 1
                    if k < len(rest) and is_value(rest[k]):
                        phase, k = self.number(scope, rest[k], line, words[0]), k + 1
            elif word in _WAVE_KEYWORDS:
                j = k + 1
                values = []
                while j < len(rest) and is_value(rest[j]):
                    values.append(_scalar(self.number(scope, rest[j], line, words[0]), line, word))
                    j += 1
                waveform = self.waveform(word, values, pairs, scope, line)
                k = j
            elif is_value(word) and k == 0:
                dc, k = self.number(scope, rest[k], line, words[0]), k + 1
            else:
                raise _error(line, f"{words[0]}: unexpected {rest[k]!r} (expected dc, ac, pulse, sin, exp or pwl)")
        keys = dict(pairs)
        keys.pop("r", None), keys.pop("td", None)
        m = scope.value(_value_tree(keys.pop("m"), line), line, "m") if "m" in keys and name[0] == "i" else 1.0
        if scope.multiplier is not None and name[0] == "i":
            m = scope.multiplier
        for key in keys:
            self.messages.append(f"{line.where()}: {words[0]}: parameter {key!r} ignored")
        if dc is not None:
            dc = self.element_value(name, np.multiply(dc, m), line)
        make = self.circuit.voltage_source if name[0] == "v" else self.circuit.current_source
        make(name, plus, minus, dc, ac=_scalar(ac, line, "ac") * _scalar(m, line, "m"),
             phase=_scalar(phase, line, "phase"), waveform=waveform)

    def waveform(self, kind: str, values: list, pairs, scope: _Scope, line: Line):
        try:
            if kind == "pulse":
                if not 2 <= len(values) <= 8:
                    raise ValueError("PULSE takes 2 to 8 values")
                return Pulse(*values)
            if kind == "sin":
                if not 2 <= len(values) <= 6:
                    raise ValueError("SIN takes 2 to 6 values")
                return Sin(*values)
            if kind == "exp":
                if not 2 <= len(values) <= 6:
                    raise ValueError("EXP takes 2 to 6 values")
                return Exp(*values)
            keys = dict(pairs)
            r = _scalar(scope.value(_value_tree(keys["r"], line), line, "r"), line, "r") if "r" in keys else None
            td = _scalar(scope.value(_value_tree(keys["td"], line), line, "td"), line, "td") if "td" in keys else 0.0
            if len(values) % 2 or not values:
                raise ValueError("PWL takes pairs of time and value")
            return Pwl(tuple(values[0::2]), tuple(values[1::2]), r, td)
        except (ValueError, TypeError) as error:
            raise _error(line, f"{line.text.split()[0]}: {error}") from None

    def controlled(self, line: Line, scope: _Scope, nodes: dict):
        positional, pairs = _split_assignments(line.text)
        words = _words(positional)
        letter = words[0][0].lower()
        name = self.flat_name(words[0], scope)
        want = 6 if letter in "eg" else 5
        if len(words) != want:
            raise _error(line, f"{words[0]}: expected {want - 2} nodes or names and a gain "
                               f"({'n+ n- nc+ nc-' if letter in 'eg' else 'n+ n- vcontrol'} value)")
        gain = self.number(scope, words[-1], line, words[0])
        m = dict(pairs).get("m")
        m = scope.value(_value_tree(m, line), line, "m") if m is not None else None
        m = scope.multiplier if scope.multiplier is not None else m
        if m is not None and letter in "gf":
            gain = np.multiply(gain, m)
        gain = self.element_value(name, gain, line)
        if letter in "eg":
            n = [self.node(w, scope, nodes) for w in words[1:5]]
            (self.circuit.vcvs if letter == "e" else self.circuit.vccs)(name, *n, gain)
        else:
            n = [self.node(w, scope, nodes) for w in words[1:3]]
            control = self.flat_name(words[3], scope)
            (self.circuit.cccs if letter == "f" else self.circuit.ccvs)(name, *n, control, gain)

    def instance(self, line: Line, scope: _Scope, nodes: dict):
        words, pairs, sub_name, sub = _named_last(line, scope.subckt, "subcircuit")
        actual = [self.node(w, scope, nodes) for w in words[1:-1]]
        if len(actual) != len(sub.ports):
            raise _error(line, f"{words[0]}: subcircuit {sub_name} has {len(sub.ports)} nodes "
                               f"({' '.join(sub.ports)}), got {len(actual)}")
        given, multiplier = {}, None
        if scope.multiplier is not None:
            # ngspice appends m={m} to the X lines of a multiplied subcircuit.
            pairs = [(k, v) for k, v in pairs if k != "m"] + [("m", repr(float(scope.multiplier)))]
        for key, value in pairs:
            if key == "m" and key not in sub.params:
                # As ngspice: the subcircuit takes m=1 and passes it to its R, C, L,
                # G, F, I and X lines (N lines are left as they are).
                multiplier = _scalar(scope.value(_value_tree(value, line), line, "m"), line, "m")
                given["m"] = multiplier
                continue
            if key not in sub.params:
                self.messages.append(f"{line.where()}: {words[0]}: subcircuit {sub_name} has no parameter "
                                     f"{key!r}; ignored (as ngspice does)")
                continue
            given[key] = scope.value(_value_tree(value, line), line, f"{words[0]} {key}")
        path = f"{scope.path}.{words[0].lower()}" if scope.path else words[0].lower()
        if path.count(".") > 40:
            raise _error(line, f"{words[0]}: subcircuits nested too deep (a recursive subcircuit?)")
        inner = _Scope(sub.params, given, scope, self.draws, path)
        inner.multiplier = multiplier
        inner.subckts = sub.subckts
        self.expand(sub.items, inner, dict(zip(sub.ports, actual)))

    # -- OSDI devices

    def module(self, type_name: str, line: Line) -> cj.Model:
        if type_name in self.models:
            return self.models[type_name]
        errors = []
        for path in self.libraries:
            try:
                model = self.circuit.model(path)
                if model.name.lower() != type_name:
                    model = self.circuit.model(path, model=type_name)
            except Exception as error:   # the library has no such module
                errors.append(str(error))
                continue
            self.models[type_name] = model
            return model
        known = ", ".join(str(p) for p in self.libraries) or "none loaded (pre_osdi or .osdi lines name them)"
        raise _error(line, f"unknown model type {type_name!r}: no OSDI library has that module "
                           f"(libraries: {known})")

    def osdi_device(self, line: Line, scope: _Scope, nodes: dict):
        words, pairs, _, (type_name, card, card_scope, card_line) = _named_last(line, scope.model, "model")
        model = self.module(type_name, card_line)
        name = self.flat_name(words[0], scope)
        terminals = [self.node(w, scope, nodes) for w in words[1:-1]]
        if len(terminals) > model.num_terminals:
            raise _error(line, f"{words[0]}: module {model.name} has {model.num_terminals} terminals "
                               f"({' '.join(model.terminals)}), got {len(terminals)}")
        # Terminals left out are internal nodes, unconnected.
        terminals += [f"{name}#{t}" for t in model.terminals[len(terminals):]]
        row: dict[str, object] = {}
        unknown = []
        for key, tree in card:
            if key in ("level", "m") and not self.has(model, key):
                continue
            if not self.has(model, key):
                unknown.append(key)
                continue
            row[key] = card_scope.value(tree, card_line, key)
        if unknown and card_line.where() not in self.warned:
            # ngspice warns and goes on: a card parameter the module lacks is ignored.
            self.warned.add(card_line.where())
            self.messages.append(f"{card_line.where()}: model {model.name} has no parameters "
                                 f"{', '.join(unknown)}; ignored (as ngspice does)")
        own_temp, dt = None, None
        for key, value in pairs:
            value = scope.value(_value_tree(value, line), line, f"{words[0]} {key}")
            if key == "m" and not self.has(model, "m"):
                key = "$mfactor"
            if key in ("temp", "dt") and not self.has(model, key):
                if key == "temp":
                    own_temp = _scalar(value, line, key)
                else:
                    dt = _scalar(value, line, key)
                continue
            if not self.has(model, key):
                raise _error(line, f"{words[0]}: model {model.name} has no instance parameter {key!r}")
            row[key] = value
        values = {}
        for key, value in row.items():
            index = model.param_index(key)
            if model.param_flags[index] & 3 == 1:   # an integer parameter: rounded, as SPICE does
                value = np.floor(np.asarray(value) + 0.5)
            if np.ndim(value):
                self.sampled_devices.setdefault(name, {})[model.param_names[index]] = np.asarray(value)
                value = float(np.mean(value))
            values[model.param_names[index]] = float(value)
        temperature = own_temp
        if dt is not None:
            temperature = (own_temp if own_temp is not None else self.circuit.options.temp) + dt
        self.circuit.device(name, model, terminals, values, temperature=temperature)

    @staticmethod
    def has(model: cj.Model, key: str) -> bool:
        try:
            model.param_index(key)
            return True
        except KeyError:
            return False


# ---------------------------------------------------------------------------
# Top level: options, analyses, control lines

def _search_path(path: Sequence) -> list[pathlib.Path]:
    folders = [pathlib.Path(p) for p in path]
    env = os.environ.get(PATH_VARIABLE, "")
    folders += [pathlib.Path(p) for p in env.split(os.pathsep) if p]
    return folders


def _float(scope: _Scope, token: str, line: Line, what: str) -> float:
    token = token.strip()
    if token.startswith("{"):
        value = scope.value(_value_tree(token, line), line, what)
    else:
        value = _expr.number(token)
        if value is None:
            raise _error(line, f"{what}: expected a number, found {token!r}")
    return _scalar(value, line, what)


_VNAME = re.compile(r"v\(\s*([^,()\s]+)\s*(?:,\s*([^,()\s]+)\s*)?\)\s*=\s*(\S+)", re.I)


def _analysis(line: Line, scope: _Scope) -> Analysis | None:
    head = _dot(line.text)
    words = _words(line.text)[1:]
    f = lambda token, what: _float(scope, token, line, what)  # noqa: E731
    try:
        if head == ".op":
            return Analysis("op", {}, line)
        if head == ".dc":
            if len(words) not in (4, 8):
                raise _error(line, ".dc expects SRC start stop step [SRC2 start2 stop2 step2]")
            sweeps = []
            if any(words[k].lower() == "temp" for k in range(0, len(words), 4)):
                raise _error(line, ".dc: a temperature sweep is not supported (sweep a source or a resistor)")
            for k in range(0, len(words), 4):
                start, stop, step = (f(w, ".dc") for w in words[k + 1:k + 4])
                if step == 0:
                    raise _error(line, ".dc: a step of 0")
                count = int(math.floor((stop - start) / step + 1e-9 + 1))
                if count < 1:
                    raise _error(line, ".dc: the step goes away from stop")
                sweeps.append((words[k].lower(), start + step * np.arange(count)))
            args = {"source": sweeps[0][0], "values": sweeps[0][1]}
            if len(sweeps) == 2:
                args.update(source2=sweeps[1][0], values2=sweeps[1][1])
            return Analysis("dc", args, line)
        if head == ".tran":
            uic = any(w.lower() == "uic" for w in words)
            numbers = [w for w in words if w.lower() != "uic"]
            if not 2 <= len(numbers) <= 4:
                raise _error(line, ".tran expects tstep tstop [tstart [tmax]] [uic]")
            values = [f(w, ".tran") for w in numbers]
            args = {"tstep": values[0], "tstop": values[1], "uic": uic}
            if len(values) > 2:
                args["tstart"] = values[2]
            if len(values) > 3:
                args["tmax"] = values[3]
            return Analysis("tran", args, line)
        if head == ".ac":
            if len(words) != 4 or words[0].lower() not in ("dec", "oct", "lin"):
                raise _error(line, ".ac expects dec|oct|lin points fstart fstop")
            return Analysis("ac", {"kind": words[0].lower(), "points": int(f(words[1], ".ac")),
                                   "fstart": f(words[2], ".ac"), "fstop": f(words[3], ".ac")}, line)
        if head == ".noise":
            match = re.match(r"\.noise\s+v\(\s*([^,()\s]+)\s*(?:,\s*([^,()\s]+)\s*)?\)\s+(.*)$", line.text, re.I)
            rest = _words(match.group(3)) if match else []
            if match is None or len(rest) < 5 or rest[1].lower() not in ("dec", "oct", "lin"):
                raise _error(line, ".noise expects v(out[,ref]) source dec|oct|lin points fstart fstop")
            if len(rest) > 6:
                raise _error(line, f".noise: unexpected {' '.join(rest[6:])!r}")
            return Analysis("noise", {"output": match.group(1).lower(),
                                      "ref": match.group(2).lower() if match.group(2) else None,
                                      "input_source": rest[0].lower(), "kind": rest[1].lower(),
                                      "points": int(f(rest[2], ".noise")), "fstart": f(rest[3], ".noise"),
                                      "fstop": f(rest[4], ".noise")}, line)
    except IndexError:
        raise _error(line, f"{head}: missing values") from None
    return None


_ANALYSES = (".op", ".dc", ".tran", ".ac", ".noise")
_IGNORED = (".save", ".print", ".plot", ".probe", ".width", ".four", ".meas", ".measure", ".global", ".options",
            ".option", ".opt", ".temp", ".ic", ".nodeset", ".osdi", ".end", ".func", ".tf", ".disto", ".pz",
            ".sens", ".csparam")


def _chosen(items: list, scope: _Scope):
    """The top level's lines in the .if branches its conditions choose."""
    for item in items:
        if isinstance(item, Line):
            yield item
            continue
        for tree, line, branch in item.branches:
            if np.any(scope.value(tree, line, ".if condition") != 0):
                yield from _chosen(branch, scope)
                break
        else:
            yield from _chosen(item.otherwise, scope)


def parse(text: str, *, path: Sequence = (), name: str = "<deck>", base: str | os.PathLike | None = None,
          seed: int | None = None, samples: int | None = None, nominal: bool = False) -> Deck:
    """A deck from its text (the first line is the title).

    Args:
        text: the deck.
        path: folders to look in for ``.include``, ``.lib`` and ``pre_osdi``
            files after the including file's folder; the folders of the
            environment variable ``CORVEL_SPICE_PATH`` (os.pathsep-separated)
            follow them.
        name: the deck's name in messages.
        base: the folder relative file names start from (default the
            current folder).
        seed: the seed of the random draws (``agauss`` ...); default the
            deck's ``.options seed=``, else a fresh one (``Deck.seed`` says
            which).
        samples: K: a Monte Carlo run, each random function drawing K
            values (``Deck.samples``), reproducible from the seed.
        nominal: every draw takes its mean.

    Returns:
        A :class:`Deck`.

    Raises:
        DeckError: a line that cannot be read (the message names the file,
            the line and what was expected), a missing file, library
            section or ``.endl``/``.ends``/``.endif``, an unknown model type,
            subcircuit or parameter.
    """
    messages: list[str] = []
    search = _search_path(path)
    base = pathlib.Path(base) if base is not None else pathlib.Path.cwd()
    reader = _Reader(search, messages)
    title, lines = reader.physical(text, name, top=True)
    lines = reader.expand(_outside_sections(lines), base)
    lines = [Line(_quotes_to_braces(l.text) if _dot(l.text) not in (".include", ".inc", ".lib") else l.text,
                  l.file, l.number) for l in lines]
    for k, line in enumerate(lines):
        if _dot(line.text) == ".title":
            title = line.text.split(None, 1)[1] if len(line.text.split()) > 1 else ""
    top = _structure(lines)

    # Options, first: the models load at the circuit's temperature.
    option_values, deck_seed, libraries = {}, None, {}
    draws_scope = _Scope(top.params, {}, None, _expr.Draws(0, nominal=True), "")
    for line in _chosen(top.items, draws_scope):
        head = _dot(line.text)
        if head in (".options", ".option", ".opt"):
            body = line.text.split(None, 1)[1] if len(line.text.split()) > 1 else ""
            positional, pairs = _split_assignments(body)
            for flag in _words(positional):
                messages.append(f"{line.where()}: option {flag.lower()!r} not used")
            for key, value in pairs:
                value, *flags = value.split() or [""]
                for flag in flags:
                    messages.append(f"{line.where()}: option {flag.lower()!r} not used")
                if key == "seed":
                    if value.lower() == "random":
                        continue
                    deck_seed = int(_float(draws_scope, value, line, "seed"))
                elif key in ("method",):
                    method = value.lower()
                    method = {"trapezoidal": "trap"}.get(method, method)
                    option_values["method"] = method
                elif key in _OPTION_NAMES:
                    number = _float(draws_scope, value, line, key)
                    option_values[key] = int(number) if key in ("maxord", "itl1", "itl2", "itl4", "gminsteps",
                                                                "srcsteps") else number
                else:
                    messages.append(f"{line.where()}: option {key!r} not used")
        elif head == ".temp":
            value = line.text.split(None, 1)[1].lstrip("=").strip() if len(line.text.split()) > 1 else ""
            option_values["temp"] = _float(draws_scope, value, line, ".temp")
        elif head == ".osdi":
            file = line.text.split(None, 1)[1] if len(line.text.split()) > 1 else ""
            libraries[reader.resolve(file, pathlib.Path(line.file).parent if line.file != name else base,
                                     line, "OSDI library")] = line
    not_run = []
    for line in reader.control:
        command = _dot(line.text)
        if command == "pre_osdi":
            file = line.text.split(None, 1)[1] if len(line.text.split()) > 1 else ""
            folder = pathlib.Path(line.file).parent if line.file != name else base
            libraries[reader.resolve(file, folder, line, "OSDI library")] = line
        else:
            not_run.append(line)
    if not_run:
        messages.append(f"{not_run[0].where()}: .control commands not run (only pre_osdi is read): "
                        + "; ".join(l.text for l in not_run))
    try:
        options = Options(**option_values)
    except CircuitError as error:
        raise DeckError(f"{name}: {error}") from None
    if seed is None:
        seed = deck_seed if deck_seed is not None else secrets.randbelow(2**31)
    draws = _expr.Draws(seed, samples, nominal)
    circuit = Circuit(title, options)
    scope = _Scope(top.params, {}, None, draws, "")
    scope.subckts = top.subckts
    builder = _Builder(circuit, draws, libraries, messages)
    try:
        builder.expand(top.items, scope, {})
    except CircuitError as error:
        if isinstance(error, DeckError):
            raise
        raise DeckError(str(error)) from None

    analyses = []
    for line in _chosen(top.items, scope):
        head = _dot(line.text)
        if head in _ANALYSES:
            analyses.append(_analysis(line, scope))
        elif head in (".ic", ".nodeset"):
            for node, ref, value in _VNAME.findall(line.text):
                if ref:
                    raise _error(line, f"{head}: a node pair v({node},{ref}) is not a node")
                target = circuit.set_ic if head == ".ic" else circuit.set_nodeset
                target(**{node.lower(): _float(scope, value, line, head)})
        elif head.startswith(".") and head not in _IGNORED and head != ".model":
            messages.append(f"{line.where()}: {head} not supported; ignored")
        elif head in (".save", ".print", ".plot", ".probe", ".four", ".meas", ".measure", ".tf", ".pz",
                      ".disto", ".sens", ".func", ".global", ".width"):
            messages.append(f"{line.where()}: {head} not run")
    sampled = None
    if samples is not None:
        sampled = Samples(samples, devices=builder.sampled_devices, elements=builder.sampled_elements)
    return Deck(circuit, analyses, options, title, seed, messages, sampled, libraries)


def read(file: str | os.PathLike, *, path: Sequence = (), seed: int | None = None,
         samples: int | None = None, nominal: bool = False) -> Deck:
    """A deck from its file; relative names in it start from the file's
    folder, then ``path`` (see :func:`parse` for the arguments).

    Raises:
        DeckError: a file that cannot be read, and as :func:`parse`.
    """
    file = pathlib.Path(file)
    try:
        text = file.read_text(errors="replace")
    except OSError as error:
        raise DeckError(f"{file}: cannot read the deck: {error.strerror}") from None
    return parse(text, path=path, name=str(file), base=file.resolve().parent, seed=seed, samples=samples,
                 nominal=nominal)


# ---------------------------------------------------------------------------
# Running a deck's analyses

def _sample_circuit(deck: Deck, k: int) -> tuple[Circuit, dict]:
    """Sample k of a Monte Carlo deck as a circuit of its own, and its element values."""
    circuit = copy.copy(deck.circuit)
    # A shallow copy would share the deck circuit's compiled system (and every sample each other's).
    circuit.__dict__.pop("_compiled_cache", None)
    sampled = deck.samples.devices
    devices = []
    for device in circuit.devices:
        if device.name in sampled:
            row = device.params.copy()
            for key, values in sampled[device.name].items():
                row[device.model.param_index(key)] = np.asarray(values)[k]
            device = dataclasses.replace(device, params=row)
        devices.append(device)
    circuit.devices = devices
    circuit._version += 1
    return circuit, {name: float(np.asarray(v)[k]) for name, v in deck.samples.elements.items()}


def _call(analysis: Analysis, circuit: Circuit, samples=None, params=None):
    from . import _ac, _noise, _op, _tran
    args = dict(analysis.args)
    if analysis.kind == "op":
        return _op.op(circuit, params, samples=samples)
    if analysis.kind == "tran":
        return _tran.tran(circuit, args.pop("tstep"), args.pop("tstop"), params, samples=samples, **args)
    if analysis.kind == "dc":
        return _op.dc(circuit, args.pop("source"), args.pop("values"), params, **args)
    if analysis.kind == "ac":
        return _ac.ac(circuit, args["kind"], args["points"], args["fstart"], args["fstop"], params)
    return _noise.noise(circuit, args["output"], args["input_source"], args["kind"], args["points"],
                        args["fstart"], args["fstop"], params, ref=args["ref"])


def run_deck(deck: Deck, *, samples: slice | None = None,
             progress: Callable[[str, int, int], None] | None = None) -> dict[str, dict[str, np.ndarray]]:
    """Runs every analysis of a deck, in deck order.

    Args:
        deck: a deck read by :func:`read` or :func:`parse`.
        samples: under Monte Carlo, the samples to run (default all).
        progress: called as ``progress(key, done, total)`` before each
            analysis (``done`` 0, ``total`` 1) and, where samples run one
            by one, after each of them.

    Returns:
        ``{key: {vector name: array}}``: key the analysis ("op", "tran"...;
        "tran2" for a second one), names as :class:`Result` gives them
        (``v(out)``, ``i(vdd)``, the scale, noise's spectra). Under Monte
        Carlo every vector has a leading sample axis: op and tran run all
        samples at once, dc, ac and noise sample by sample.

    Raises:
        CircuitError: an analysis that fails (no convergence...), naming it.
    """
    out: dict[str, dict[str, np.ndarray]] = {}
    counts: dict[str, int] = {}
    chosen = None
    if deck.samples is not None:
        chosen = range(deck.samples.count)[samples] if samples is not None else range(deck.samples.count)
    for analysis in deck.analyses:
        counts[analysis.kind] = counts.get(analysis.kind, 0) + 1
        key = analysis.kind + (str(counts[analysis.kind]) if counts[analysis.kind] > 1 else "")
        if progress is not None:
            progress(key, 0, 1)
        try:
            if chosen is None:
                out[key] = _vectors(_call(analysis, deck.circuit))
            elif analysis.kind in ("op", "tran"):
                out[key] = _vectors(_call(analysis, deck.circuit, _subset(deck.samples, chosen)))
            else:
                rows = []
                for k in chosen:
                    circuit, params = _sample_circuit(deck, k)
                    rows.append(_vectors(_call(analysis, circuit, params=params or None)))
                    if progress is not None:
                        progress(key, len(rows), len(chosen))
                out[key] = {name: np.stack([row[name] for row in rows]) for name in rows[0]}
        except CircuitError as error:
            raise CircuitError(f"{analysis.line.where()}: {analysis.kind}: {error}") from None
    return out


def _subset(samples: Samples, chosen: range) -> Samples:
    if len(chosen) == samples.count:
        return samples
    index = np.asarray(list(chosen))
    return Samples(len(index), devices={d: {k: np.asarray(v)[index] for k, v in p.items()}
                                        for d, p in samples.devices.items()},
                   elements={e: np.asarray(v)[index] for e, v in samples.elements.items()})


def _vectors(result) -> dict[str, np.ndarray]:
    """Every vector of a result by its SPICE name, lower case (devices'
    internal nodes keep the model's spelling in ``Result.unknowns``)."""
    return {name.lower(): value for name, value in result.to_numpy().items()}


def _run_share(file: str, path: Sequence, seed: int, count: int, nominal: bool, part: slice):
    """One process' share of a Monte Carlo run: the deck read again with the
    same seed draws the same values; this process runs samples ``part``."""
    import jax
    jax.config.update("jax_enable_x64", True)
    return run_deck(read(file, path=path, seed=seed, samples=count, nominal=nominal), samples=part)

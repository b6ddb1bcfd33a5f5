"""SPICE numbers and parameter expressions, as ngspice reads them.

Numbers on element and model lines (:func:`number`) take a scale letter
(t g meg k m mil u n p f a) and ignore any letters after it (``10pF``);
numbers inside expressions take the same letters but ``mil``. Expressions
(``{...}`` or ``'...'``) are parsed once into a small tree
(:func:`parse`) and evaluated in a scope (:func:`evaluate`). Values are
floats, or ``(K,)`` arrays when a random function drew one value per
Monte Carlo sample: every operator and function works element-wise, so a
deck is evaluated once for all K samples.
"""

from __future__ import annotations

import functools
import re
from typing import Callable

import numpy as np

SCALE = {"t": 1e12, "g": 1e9, "meg": 1e6, "k": 1e3, "m": 1e-3, "mil": 25.4e-6, "u": 1e-6,
         "n": 1e-9, "p": 1e-12, "f": 1e-15, "a": 1e-18}

_NUMBER = re.compile(r"[+-]?(?:\d+\.?\d*|\.\d+)(?:[eEdD][+-]?\d+)?")
_EXPR_NUMBER = re.compile(r"(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?")
_SCALE_LETTERS = re.compile(r"(meg|mil|[tgkmunpfa])?\w*", re.I)

RANDOM = ("agauss", "gauss", "aunif", "unif", "limit")


class ExprError(ValueError):
    """An expression that does not parse or evaluate; the deck reader adds
    the file and line."""


def _scale(rest: str, allow_mil: bool) -> float | None:
    match = _SCALE_LETTERS.fullmatch(rest)
    if match is None:
        return None
    letters = (match.group(1) or "").lower()
    if letters == "mil" and not allow_mil:
        letters = "m"
    return SCALE.get(letters, 1.0)


def number(token: str) -> float | None:
    """A number as element and model lines write it (``1.5k``, ``10pF``,
    ``1d3``, ``10mil``), or None when the token is not one (a name).
    Letters after the scale letter are ignored, as SPICE ignores units."""
    match = _NUMBER.match(token)
    if match is None:
        return None
    rest = token[match.end():]
    scale = _scale(rest, allow_mil=True)
    if scale is None:
        return None
    return float(match.group(0).replace("d", "e").replace("D", "e")) * scale


# -- parsing -----------------------------------------------------------------

_TOKEN = re.compile(r"\s*(?:(?P<num>(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?[a-zA-Z_]*)"
                    r"|(?P<name>[a-zA-Z_][\w.\[\]]*)"
                    r"|(?P<op>\*\*|==|!=|<>|<=|>=|&&|\|\||[-+*/%\\^()<>=!?:,{}]))")

FUNCTIONS: dict[str, tuple[int, Callable]] = {
    "sqrt": (1, np.sqrt), "exp": (1, np.exp), "ln": (1, np.log), "log": (1, np.log),
    "log10": (1, np.log10), "abs": (1, np.abs), "sqr": (1, lambda x: x * x),
    "sin": (1, np.sin), "cos": (1, np.cos), "tan": (1, np.tan), "asin": (1, np.arcsin),
    "acos": (1, np.arccos), "atan": (1, np.arctan), "arctan": (1, np.arctan),
    "sinh": (1, np.sinh), "cosh": (1, np.cosh), "tanh": (1, np.tanh), "asinh": (1, np.arcsinh),
    "acosh": (1, np.arccosh), "atanh": (1, np.arctanh), "sgn": (1, np.sign),
    "int": (1, np.trunc), "nint": (1, np.rint), "floor": (1, np.floor), "ceil": (1, np.ceil),
    "pow": (2, np.power), "pwr": (2, lambda x, y: np.power(np.abs(x), y)),
    "min": (2, np.minimum), "max": (2, np.maximum),
    "ternary_fcn": (3, lambda c, a, b: np.where(c != 0, a, b)),
    # The random functions take their arguments here; drawing is the scope's.
    "agauss": (3, None), "gauss": (3, None), "aunif": (2, None), "unif": (2, None), "limit": (2, None),
}


def _tokens(text: str) -> list[tuple[str, str]]:
    out, k = [], 0
    while k < len(text):
        if text[k:].strip() == "":
            break
        match = _TOKEN.match(text, k)
        if match is None or match.end() == k:
            raise ExprError(f"cannot read {text[k:].strip()[:20]!r} in expression {text!r}")
        kind = match.lastgroup
        out.append((kind, match.group(kind)))
        k = match.end()
    return out


class _Parser:
    def __init__(self, text: str):
        self.text = text
        self.tokens = _tokens(text)
        self.k = 0

    def peek(self) -> str | None:
        return self.tokens[self.k][1] if self.k < len(self.tokens) else None

    def take(self, expected: str | None = None) -> tuple[str, str]:
        if self.k >= len(self.tokens):
            raise ExprError(f"expression {self.text!r} ends early" + (f": expected {expected!r}" if expected else ""))
        token = self.tokens[self.k]
        if expected is not None and token[1] != expected:
            raise ExprError(f"expected {expected!r} in expression {self.text!r}, found {token[1]!r}")
        self.k += 1
        return token

    def parse(self):
        tree = self.ternary()
        if self.k != len(self.tokens):
            raise ExprError(f"unexpected {self.tokens[self.k][1]!r} in expression {self.text!r}")
        return tree

    def ternary(self):
        cond = self.binary(0)
        if self.peek() == "?":
            self.take()
            then = self.ternary()
            self.take(":")
            return ("?", cond, then, self.ternary())
        return cond

    LEVELS = (("||",), ("&&",), ("==", "=", "!=", "<>", "<", ">", "<=", ">="), ("+", "-"),
              ("*", "/", "%", "\\"))

    def binary(self, level: int):
        if level == len(self.LEVELS):
            return self.power()
        left = self.binary(level + 1)
        while self.peek() in self.LEVELS[level] and self.tokens[self.k][0] == "op":
            op = self.take()[1]
            left = (op, left, self.binary(level + 1))
        return left

    def power(self):
        base = self.unary()
        if self.peek() in ("^", "**"):
            self.take()
            # Right-associative, and binds tighter than a leading minus.
            return ("^", base, self.power_operand())
        return base

    def power_operand(self):
        if self.peek() == "-":
            self.take()
            return ("neg", self.power_operand())
        base = self.atom()
        if self.peek() in ("^", "**"):
            self.take()
            return ("^", base, self.power_operand())
        return base

    def unary(self):
        if self.peek() in ("-", "+", "!") and self.tokens[self.k][0] == "op":
            op = self.take()[1]
            operand = self.power()
            return {"-": ("neg", operand), "+": operand, "!": ("not", operand)}[op]
        return self.atom()

    def atom(self):
        kind, text = self.take()
        if kind == "num":
            match = _EXPR_NUMBER.match(text)
            scale = _scale(text[match.end():], allow_mil=False)
            return ("num", float(match.group(0)) * (scale if scale is not None else 1.0))
        if kind == "name":
            name = text.lower()
            if self.peek() == "(":
                self.take()
                args = []
                if self.peek() != ")":
                    args.append(self.ternary())
                    while self.peek() == "," or (name in RANDOM and self.peek() not in (")", None)):
                        if self.peek() == ",":
                            self.take()
                        else:
                            # Two arguments without a comma between them (one IHP
                            # statistics line has it): ngspice reads the call with
                            # its middle argument 0, so the draw is the nominal value.
                            args[-1] = ("num", 0.0)
                        args.append(self.ternary())
                self.take(")")
                if name not in FUNCTIONS:
                    raise ExprError(f"unknown function {name!r} in expression {self.text!r}")
                arity = FUNCTIONS[name][0]
                if len(args) != arity and not (name in RANDOM and 1 <= len(args) < arity):
                    raise ExprError(f"{name} takes {arity} arguments, got {len(args)} in {self.text!r}")
                return ("call", name, tuple(args))
            return ("name", name)
        if text in ("(", "{"):
            inner = self.ternary()
            self.take(")" if text == "(" else "}")
            return inner
        raise ExprError(f"unexpected {text!r} in expression {self.text!r}")


@functools.lru_cache(maxsize=None)
def parse(text: str):
    """The tree of an expression (without its braces or quotes).

    Raises:
        ExprError: text that does not parse, an unknown function or a wrong
            number of arguments.
    """
    if not text.strip():
        raise ExprError("empty expression")
    return _Parser(text).parse()


def names(tree) -> set[str]:
    """The parameter names an expression uses."""
    kind = tree[0]
    if kind == "name":
        return {tree[1]}
    if kind == "num":
        return set()
    if kind == "call":
        return set().union(*(names(a) for a in tree[2])) if tree[2] else set()
    return set().union(*(names(a) for a in tree[1:]))


def has_random(tree) -> bool:
    """Whether the expression calls a random function (it draws each time it is evaluated)."""
    kind = tree[0]
    if kind in ("num", "name"):
        return False
    if kind == "call":
        return tree[1] in RANDOM or any(has_random(a) for a in tree[2])
    return any(has_random(a) for a in tree[1:])


class Draws:
    """The random numbers of a deck: standard normal and uniform [-1, 1)
    values from a seeded generator, one per call, or ``(count,)`` of them
    for a Monte Carlo run; ``nominal``: every draw is its mean (0)."""

    def __init__(self, seed: int, count: int | None = None, nominal: bool = False):
        self.seed, self.count, self.nominal = seed, count, nominal
        self.rng = np.random.default_rng(seed)
        self.made = 0

    def _shape(self):
        return () if self.count is None else (self.count,)

    def normal(self):
        self.made += 1
        if self.nominal:
            return 0.0
        value = self.rng.standard_normal(self._shape())
        return float(value) if self.count is None else value

    def uniform(self):
        self.made += 1
        if self.nominal:
            return 0.0
        value = self.rng.uniform(-1.0, 1.0, self._shape())
        return float(value) if self.count is None else value

    def sign(self):
        self.made += 1
        if self.nominal:
            return 0.0
        value = np.where(self.rng.uniform(size=self._shape()) < 0.5, -1.0, 1.0)
        return float(value) if self.count is None else value


def _random(name: str, args: list, draws: Draws):
    nom = args[0]
    # A call with fewer arguments gets 0 for the missing ones, as ngspice does.
    args = list(args) + [0.0] * (FUNCTIONS[name][0] - len(args))
    if name in ("agauss", "gauss"):
        var, sig = args[1], args[2]
        spread = var if name == "agauss" else np.multiply(nom, var)
        on = np.logical_and(np.asarray(var) > 0, np.asarray(sig) > 0)
        if not np.any(on):
            return nom
        with np.errstate(divide="ignore", invalid="ignore"):
            value = nom + np.where(on, spread / np.where(on, sig, 1.0), 0.0) * draws.normal()
        return _plain(value)
    if name in ("aunif", "unif"):
        spread = args[1] if name == "aunif" else np.multiply(nom, args[1])
        return _plain(nom + spread * draws.uniform())
    return _plain(nom + args[1] * draws.sign())


def _plain(value):
    value = np.asarray(value, dtype=np.float64)
    return float(value) if value.ndim == 0 else value


def _truth(value):
    return np.asarray(value) != 0


def evaluate(tree, lookup: Callable[[str], object], draws: Draws):
    """The value of a parsed expression: ``lookup(name)`` gives a
    parameter's value (raising ExprError for an unknown one), ``draws`` the
    random numbers. A float, or a ``(K,)`` array where a draw of a Monte
    Carlo run reached it. Division by zero gives inf or nan, as in ngspice."""
    kind = tree[0]
    if kind == "num":
        return tree[1]
    if kind == "name":
        return lookup(tree[1])
    if kind == "call":
        name, args = tree[1], [evaluate(a, lookup, draws) for a in tree[2]]
        if name in RANDOM:
            return _random(name, args, draws)
        with np.errstate(all="ignore"):
            return _plain(FUNCTIONS[name][1](*args))
    if kind == "?":
        cond = evaluate(tree[1], lookup, draws)
        if np.ndim(cond) == 0:
            return evaluate(tree[2] if cond != 0 else tree[3], lookup, draws)
        return _plain(np.where(_truth(cond), evaluate(tree[2], lookup, draws), evaluate(tree[3], lookup, draws)))
    if kind == "neg":
        return _plain(-np.asarray(evaluate(tree[1], lookup, draws)))
    if kind == "not":
        return _plain(np.where(_truth(evaluate(tree[1], lookup, draws)), 0.0, 1.0))
    a, b = evaluate(tree[1], lookup, draws), evaluate(tree[2], lookup, draws)
    with np.errstate(all="ignore"):
        a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
        if kind == "+":
            out = a + b
        elif kind == "-":
            out = a - b
        elif kind == "*":
            out = a * b
        elif kind == "/":
            out = np.true_divide(a, b)
        elif kind == "%":
            out = a - b * np.trunc(a / b)
        elif kind == "\\":
            out = np.trunc(np.abs(a / b))
        elif kind == "^":
            out = np.power(np.abs(a), b)
        elif kind in ("==", "="):
            out = (a == b) * 1.0
        elif kind in ("!=", "<>"):
            out = (a != b) * 1.0
        elif kind == "<":
            out = (a < b) * 1.0
        elif kind == ">":
            out = (a > b) * 1.0
        elif kind == "<=":
            out = (a <= b) * 1.0
        elif kind == ">=":
            out = (a >= b) * 1.0
        elif kind == "&&":
            out = (_truth(a) & _truth(b)) * 1.0
        elif kind == "||":
            out = (_truth(a) | _truth(b)) * 1.0
        else:  # pragma: no cover - the parser makes no other node
            raise ExprError(f"unknown operator {kind!r}")
    return _plain(out)

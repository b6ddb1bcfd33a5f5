"""A circuit: named nodes, linear elements, sources and devices of OSDI models."""

from __future__ import annotations

import dataclasses
import math
import os
from typing import Mapping, Sequence

import numpy as np

import corvel.jax as cj

from ._errors import CircuitError
from ._waveforms import Waveform

GROUND_NAMES = ("0", "gnd")
CELSIUS = 273.15


@dataclasses.dataclass(frozen=True)
class Options:
    """Simulator options, with SPICE's names, meanings and defaults.

    ``reltol``, ``abstol`` (A), ``vntol`` (V) and ``chgtol`` (C) are the
    Newton convergence and truncation-error tolerances; ``trtol`` the
    truncation error's over-estimation factor; ``gmin`` (S) the minimum
    conductance handed to the models (their ``$simparam("gmin")``) and the
    end point of gmin stepping; ``method`` "trap", "gear" or "euler";
    ``temp`` and ``tnom`` in degrees Celsius; ``itl1`` (operating point) and
    ``itl4`` (transient point) iteration limits, raised to at least 100 as
    SPICE does; ``gminsteps`` and ``srcsteps``: 0 turns gmin or source
    stepping off."""

    reltol: float = 1e-3
    abstol: float = 1e-12
    vntol: float = 1e-6
    chgtol: float = 1e-14
    trtol: float = 7.0
    gmin: float = 1e-12
    method: str = "trap"
    maxord: int = 2
    temp: float = 27.0
    tnom: float = 27.0
    itl1: int = 100
    itl2: int = 100
    itl4: int = 100
    gminsteps: int = 1
    srcsteps: int = 1

    def __post_init__(self):
        for name in ("reltol", "abstol", "vntol", "chgtol", "trtol", "gmin", "temp", "tnom"):
            value = getattr(self, name)
            if not isinstance(value, (int, float)) or not math.isfinite(value):
                raise CircuitError(f"option {name} must be a finite number, got {value!r}")
        for name in ("reltol", "abstol", "vntol", "chgtol", "trtol"):
            if getattr(self, name) <= 0:
                raise CircuitError(f"option {name} must be positive, got {getattr(self, name)}")
        if self.method not in ("trap", "gear", "euler"):
            raise CircuitError(f"option method must be 'trap', 'gear' or 'euler', got {self.method!r}")

    @property
    def kelvin(self) -> float:
        return self.temp + CELSIUS


@dataclasses.dataclass(frozen=True)
class Element:
    """One element: ``kind`` is SPICE's letter (R C L V I E F G H), ``nodes``
    its node names in SPICE's order, ``value`` its resistance, capacitance,
    inductance, DC value or gain. Sources carry ``ac`` (magnitude, phase in
    degrees) and a ``waveform``; F and H name the source whose current
    controls them."""

    kind: str
    name: str
    nodes: tuple[str, ...]
    value: float | None
    ac: tuple[float, float] = (0.0, 0.0)
    waveform: Waveform | None = None
    control: str | None = None
    ic: float | None = None

    @property
    def has_branch(self) -> bool:
        return self.kind in "VLEH"


@dataclasses.dataclass(frozen=True)
class Device:
    """A device of an OSDI model: its terminals' nodes and its parameter row."""

    name: str
    model: cj.Model
    nodes: tuple[str, ...]
    params: np.ndarray      # (num_params,) float64, NaN: the model's default
    temperature: float | None = None


class Circuit:
    """A circuit to simulate, built element by element.

    Nodes are named by strings; ``"0"`` (or ``"gnd"``) is ground. Element
    names are case-insensitive and unique; a source's name names its current
    in results (``i(vdd)``) and its value in the ``params`` of an analysis.
    Devices are grouped by model: each Newton iteration evaluates all
    devices of a model in one call.

    Example::

        c = Circuit()
        c.voltage_source("vin", "in", "0", dc=1.0)
        c.resistor("r1", "in", "out", 1e3)
        c.device("d1", "diode.osdi", ["out", "0"], {"is": 1e-14})
    """

    def __init__(self, title: str = "", options: Options | None = None, **option_values):
        self.title = title
        self.options = dataclasses.replace(options or Options(), **option_values)
        self.elements: list[Element] = []
        self.devices: list[Device] = []
        self.nodeset: dict[str, float] = {}
        self.ic: dict[str, float] = {}
        self._names: set[str] = set()
        self._version = 0           # changes with every edit: compiled systems are rebuilt
        self._models: dict[tuple, cj.Model] = {}

    # -- building -----------------------------------------------------------

    def _name(self, name: str) -> str:
        self._version += 1
        if not isinstance(name, str) or not name:
            raise CircuitError(f"element names must be non-empty strings, got {name!r}")
        key = name.lower()
        if key in self._names:
            raise CircuitError(f"element {name!r} is defined twice")
        self._names.add(key)
        return key

    @staticmethod
    def _node(node) -> str:
        if not isinstance(node, (str, int)) or isinstance(node, bool) or str(node) == "":
            raise CircuitError(f"node names must be strings, got {node!r}")
        node = str(node).lower()
        return "0" if node in GROUND_NAMES else node

    def _add(self, kind: str, name: str, nodes: Sequence, value, **extra) -> None:
        name = self._name(name)
        if value is not None:
            value = _finite(name, value)
        self.elements.append(Element(kind, name, tuple(self._node(n) for n in nodes), value, **extra))

    def resistor(self, name: str, a, b, resistance: float) -> None:
        """A resistor of ``resistance`` ohms between nodes a and b (noisy: 4kT/R).
        |R| below 1e-12 is raised to 1e-12, as SPICE does."""
        r = _finite(name, resistance)
        if abs(r) < 1e-12:
            r = math.copysign(1e-12, r)
        self._add("R", name, (a, b), r)

    def capacitor(self, name: str, a, b, capacitance: float, *, ic: float | None = None) -> None:
        """A capacitor of ``capacitance`` farads; ``ic``: its voltage at t = 0 under ``uic``."""
        self._add("C", name, (a, b), capacitance, ic=ic)

    def inductor(self, name: str, a, b, inductance: float, *, ic: float | None = None) -> None:
        """An inductor of ``inductance`` henries, its current an unknown
        (``i(name)``, flowing from a through it to b); ``ic``: that current at t = 0 under ``uic``."""
        if _finite(name, inductance) == 0:
            raise CircuitError(f"{name}: an inductance must not be zero")
        self._add("L", name, (a, b), inductance, ic=ic)

    def voltage_source(self, name: str, plus, minus, dc: float | None = None, *, ac: float = 0.0,
                       phase: float = 0.0, waveform: Waveform | None = None) -> None:
        """An independent voltage source: V(plus) − V(minus) = value. Its
        current ``i(name)`` flows into ``plus``, through the source, out of
        ``minus`` (a source delivering power has a negative current). ``dc``
        is its value in DC analyses (default: the waveform at t = 0, else 0);
        ``ac`` and ``phase`` (degrees) its small-signal stimulus; ``waveform``
        its transient value (:class:`Pulse`, :class:`Sin`, :class:`Exp`,
        :class:`Pwl`)."""
        self._add("V", name, (plus, minus), dc, ac=(_finite(name, ac), _finite(name, phase)), waveform=waveform)

    def current_source(self, name: str, plus, minus, dc: float | None = None, *, ac: float = 0.0,
                       phase: float = 0.0, waveform: Waveform | None = None) -> None:
        """An independent current source: its current flows from ``plus``
        through the source to ``minus`` (``I1 0 out 1m`` pushes 1 mA into
        ``out``). Values as for :meth:`voltage_source`."""
        self._add("I", name, (plus, minus), dc, ac=(_finite(name, ac), _finite(name, phase)), waveform=waveform)

    def vcvs(self, name: str, plus, minus, control_plus, control_minus, gain: float) -> None:
        """E: V(plus, minus) = gain · V(control_plus, control_minus), with a branch current."""
        self._add("E", name, (plus, minus, control_plus, control_minus), gain)

    def vccs(self, name: str, plus, minus, control_plus, control_minus, transconductance: float) -> None:
        """G: a current gm · V(control_plus, control_minus) from plus through the element to minus."""
        self._add("G", name, (plus, minus, control_plus, control_minus), transconductance)

    def cccs(self, name: str, plus, minus, control: str, gain: float) -> None:
        """F: a current gain · i(control) from plus through the element to minus;
        ``control`` names a voltage source (or another element with a branch current)."""
        self._add("F", name, (plus, minus), gain, control=str(control).lower())

    def ccvs(self, name: str, plus, minus, control: str, transresistance: float) -> None:
        """H: V(plus, minus) = r · i(control), with a branch current."""
        self._add("H", name, (plus, minus), transresistance, control=str(control).lower())

    def model(self, path: str | os.PathLike | cj.Model, **load_options) -> cj.Model:
        """The model of a library, loaded once per circuit at the circuit's
        temperature with its ``gmin`` (``load_options`` go to
        :func:`corvel.jax.load`); a :class:`corvel.jax.Model` is taken as it is."""
        if isinstance(path, cj.Model):
            return path
        key = (os.fspath(path), tuple(sorted(load_options.items())))
        if key not in self._models:
            options = dict(temperature=self.options.kelvin, analysis="tran",
                           simparams={"gmin": self.options.gmin})
            options.update(load_options)
            self._models[key] = cj.load(os.fspath(path), **options)
        return self._models[key]

    def device(self, name: str, model: str | os.PathLike | cj.Model, nodes: Sequence,
               params: Mapping[str, float] | np.ndarray | None = None, *,
               temperature: float | None = None) -> None:
        """A device of an OSDI model (a library path or a loaded model):
        ``nodes`` its terminals in the model's order, ``params`` its
        parameters by name (the rest at the model's defaults) or a whole row
        (NaN for defaults). Each device has its own row: devices of one model
        with different cards share one evaluation call. ``temperature`` in
        degrees Celsius (default the circuit's)."""
        name = self._name(name)
        model = self.model(model)
        nodes = tuple(self._node(n) for n in nodes)
        if len(nodes) != model.num_terminals:
            raise CircuitError(f"{name}: model {model.name} has {model.num_terminals} terminals "
                               f"{list(model.terminals)}, got {len(nodes)} nodes")
        if params is None or isinstance(params, Mapping):
            row = np.full(model.num_params, np.nan)
            for key, value in (params or {}).items():
                try:
                    index = model.param_index(key)
                except Exception as error:
                    raise CircuitError(f"{name}: {error}") from None
                row[index] = _finite(f"{name}.{key}", value)
        else:
            row = np.asarray(params, dtype=np.float64)
            if row.shape != (model.num_params,):
                raise CircuitError(f"{name}: a parameter row has {model.num_params} values, got {row.shape}")
        self.devices.append(Device(name, model, nodes, row, temperature))

    def set_nodeset(self, **voltages: float) -> None:
        """Starting guesses for operating points (``.nodeset``), by node."""
        self._version += 1
        self.nodeset.update({self._node(k): _finite(k, v) for k, v in voltages.items()})

    def set_ic(self, **voltages: float) -> None:
        """Node voltages at t = 0 (``.ic``): forced in the transient's
        operating point, the start values under ``uic``."""
        self._version += 1
        self.ic.update({self._node(k): _finite(k, v) for k, v in voltages.items()})

    # -- queries ------------------------------------------------------------

    def element(self, name: str) -> Element:
        for e in self.elements:
            if e.name == name.lower():
                return e
        raise CircuitError(f"no element named {name!r}")

    def nodes(self) -> list[str]:
        """The named nodes but ground, in order of first appearance."""
        seen: dict[str, None] = {}
        for e in self.elements:
            seen.update(dict.fromkeys(e.nodes))
        for d in self.devices:
            seen.update(dict.fromkeys(d.nodes))
        seen.pop("0", None)
        return list(seen)


def _finite(name: str, value) -> float:
    try:
        value = float(value)
    except (TypeError, ValueError):
        raise CircuitError(f"{name}: a value must be a number, got {value!r}") from None
    if not math.isfinite(value):
        raise CircuitError(f"{name}: a value must be finite, got {value}")
    return value

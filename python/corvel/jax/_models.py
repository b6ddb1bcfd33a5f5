"""Loaded models: loading, named parameters and direct evaluation."""

from __future__ import annotations

import difflib
import functools
import threading
import weakref
from collections import OrderedDict
from collections.abc import Mapping, Sequence

import numpy as np

import jax
import jax.numpy as jnp

import corvel as _core
from corvel._names import parameter_matches

from . import _sites
from ._batches import Batch
from ._registration import _require_x64, register_targets
from ._rows import _frequencies, _operand_rows, _real, _state_rows, _voltage_rows
from ._sharding import _per_shard
from ._targets import _model_extents
from ._errors import CorvelError, LoadError
from ._handles import _Handles, _set_up
from ._results import (ArrayLike, CompactEvaluation, Evaluation, LimitedCompactEvaluation,
                       LimitedEvaluation, OperatingPointEvaluation, Residual)

# Parameter rows a model remembers as checked (the last few distinct ones).
_CHECKED_ROWS = 8

# The analyses load() accepts, by name, with their OSDI codes.
ANALYSES = {"dc": 0, "ac": 1, "tran": 2}


def library_path() -> str:
    """The shared object that carries the core's C functions (``core/corvel.h``).

    It is the ``corvel`` extension module itself: ``dlopen`` it (or
    ``ctypes.CDLL`` it) and look any of them up, sharing the models and batch
    handles of this process's Python side.
    """
    return _core.__file__


class Model:
    """A loaded device model. Read-only; build it with :func:`load`.

    Attributes: ``path``, ``name`` (the model's own name), ``model_id``,
    ``nodes`` (node names, terminals first), ``terminals``, ``param_names``
    (column k of a parameter row is parameter id k), ``param_flags``,
    ``resist_pairs`` and ``react_pairs`` (the (row, column) node pairs of the
    model's Jacobian entries, the order of compact results),
    ``num_nodes``, ``num_terminals``, ``num_params``, ``num_states``,
    ``temperature`` (kelvin) and ``analysis`` ("dc", "ac" or "tran");
    ``noise_sources`` (the names of the model's noise sources, the last axis
    of :meth:`noise`) and ``noise_pairs`` (the node pair each source's noise
    current flows between, -1 for ground; empty for a model without noise);
    ``opvar_names`` (the model's operating-point variables, which
    :meth:`evaluate` computes when given ``opvars``).
    """

    __slots__ = ("path", "name", "model_id", "nodes", "terminals", "param_names", "param_flags",
                 "resist_pairs", "react_pairs", "num_nodes", "num_terminals", "num_params",
                 "num_states", "temperature", "analysis", "noise_sources", "noise_pairs", "_load_key",
                 "_extents", "_checked", "_checked_lock", "_aliases", "opvar_names", "__weakref__")

    path: str
    name: str
    model_id: int
    nodes: tuple[str, ...]
    terminals: tuple[str, ...]
    param_names: tuple[str, ...]
    param_flags: tuple[int, ...]
    resist_pairs: tuple[tuple[int, int], ...]
    react_pairs: tuple[tuple[int, int], ...]
    num_nodes: int
    num_terminals: int
    num_params: int
    num_states: int
    temperature: float
    analysis: str
    noise_sources: tuple[str, ...]
    noise_pairs: tuple[tuple[int, int], ...]
    opvar_names: tuple[str, ...]

    def __init__(self, path: str, metadata: "_core.ModelMetadata", temperature: float, analysis: str,
                 load_key: tuple = ()):
        model_id = metadata.model_id
        values = dict(_load_key=load_key,
            path=path, name=_core.get_model_name(model_id), model_id=model_id,
            nodes=tuple(_core.get_node_names(model_id)),
            param_names=tuple(_core.get_param_names(model_id)),
            param_flags=tuple(_core.get_param_flags(model_id)),
            resist_pairs=tuple(_core.get_resist_jac_pairs(model_id)),
            react_pairs=tuple(_core.get_react_jac_pairs(model_id)),
            num_nodes=metadata.num_nodes, num_terminals=metadata.num_pins,
            num_params=metadata.num_params, num_states=metadata.num_states,
            temperature=float(temperature), analysis=analysis,
            noise_sources=tuple(_core.get_noise_source_names(model_id)),
            noise_pairs=tuple(_core.get_noise_source_pairs(model_id)),
            opvar_names=tuple(_core.get_opvar_names(model_id)),
            _extents=_model_extents(model_id), _checked=OrderedDict(), _checked_lock=threading.Lock(),
            _aliases=None)
        values["terminals"] = values["nodes"][:metadata.num_pins]
        for key, value in values.items():
            object.__setattr__(self, key, value)

    def __setattr__(self, key, value):
        raise AttributeError(f"Model.{key} is read-only")

    # A model is its library and load options. It is immutable, so a copy is
    # the model itself; pickling keeps the path and options, and unpickling
    # loads the library again (or, in a process that has a model loaded from
    # the same path with the same options, gives that model).
    def __copy__(self) -> "Model":
        return self

    def __deepcopy__(self, memo) -> "Model":
        return self

    def __reduce__(self):
        return _unpickle_model, self._load_key

    def __repr__(self) -> str:
        return (f"Model({self.name!r}, nodes={self.nodes}, params={len(self.param_names)}, "
                f"id={self.model_id}, path={self.path!r})")

    # -- parameters --------------------------------------------------------

    def param_index(self, name: str) -> int:
        """Column of parameter ``name``, a parameter's name or one of its aliases
        (the other names the model gives it, as ``python -m corvel`` lists them).

        A name beats an alias: an exact name, else an exact alias, else the one
        name, or failing that the one alias, that matches ignoring case.
        Raises ``KeyError`` for a name that is ambiguous (an alias of several
        parameters, say) or unknown, naming close matches.
        """
        if name in self.param_names:  # the common case, without reading the aliases
            return self.param_names.index(name)
        matches = parameter_matches(name, self.param_names, self._param_aliases())
        if len(matches) == 1:
            return matches[0]
        if len(matches) > 1:
            raise KeyError(f"{name!r} is ambiguous in model {self.name!r}: "
                           f"{[self.param_names[k] for k in matches]}")
        lowered = {known.lower(): known for known in self.param_names}
        close = [lowered[m] for m in difflib.get_close_matches(name.lower(), list(lowered), n=3)]
        hint = f"; did you mean {', '.join(map(repr, close))}?" if close else ""
        raise KeyError(f"model {self.name!r} has no parameter {name!r}{hint}")

    def opvar_index(self, name: str) -> int:
        """Index of operating-point variable ``name`` among :attr:`opvar_names`:
        the exact name, else the one that matches ignoring case. Raises
        ``KeyError`` for an unknown or ambiguous name, naming close matches."""
        if name in self.opvar_names:
            return self.opvar_names.index(name)
        matches = [k for k, known in enumerate(self.opvar_names) if known.lower() == str(name).lower()]
        if len(matches) == 1:
            return matches[0]
        close = difflib.get_close_matches(str(name), list(self.opvar_names), n=3)
        hint = f"; did you mean {', '.join(map(repr, close))}?" if close else ""
        raise KeyError(f"model {self.name!r} has no operating-point variable {name!r}{hint}")

    def _param_aliases(self) -> tuple[tuple[str, ...], ...]:
        """Each parameter's aliases, by column; read from the library once."""
        if self._aliases is None:
            object.__setattr__(self, "_aliases", tuple(
                tuple(_core.get_param_aliases(self.model_id, k)) for k in range(len(self.param_names))))
        return self._aliases

    def params(self, count: int | Mapping[str, ArrayLike] | None = None,
               values: Mapping[str, ArrayLike] | int | None = None, /, **named: ArrayLike):
        """Parameter rows for ``count`` devices: ``(count, num_params)`` float64.

        Call as ``params(count, w=1e-6, l=...)`` or ``params({"W": ...}, count)``.
        Every parameter not named is NaN (the model's default); a scalar is
        used for every device, an array of length ``count`` gives one value
        per device. A parameter goes by its name or an alias, found as
        :meth:`param_index` finds it. Without ``count`` it is the length of the per-device
        arrays (1 if all values are scalars). The result is a NumPy array
        unless a value is a JAX array.
        """
        if isinstance(count, Mapping):
            count, values = values, count
        if count is not None and (not isinstance(count, (int, np.integer)) or isinstance(count, bool)):
            raise CorvelError(f"the device count must be an integer, got {count!r}")
        columns = {}
        given = {}  # column -> the name it was given under
        for name, value in [*dict(values or {}).items(), *named.items()]:
            column = self.param_index(name)
            if self.param_flags[column] & _core.PARAM_KIND_MASK == _core.PARAM_KIND_OPVAR:
                raise KeyError(f"{self.param_names[column]!r} is an operating-point variable of "
                               f"model {self.name!r}, not a parameter")
            if column in given:
                raise KeyError(f"{given[column]!r} and {name!r} both name parameter "
                               f"{self.param_names[column]!r} of model {self.name!r}")
            dtype = value.dtype if isinstance(value, jax.Array) else np.asarray(value).dtype
            if dtype.kind not in "biuf":
                raise CorvelError(f"parameter {self.param_names[column]!r} takes real numbers, "
                                  f"got {value!r}")
            given[column] = name
            columns[column] = value
        sizes = {np.shape(v)[0] for v in columns.values() if np.ndim(v) > 0}
        if count is None:
            if len(sizes) > 1:
                raise CorvelError(f"per-device parameter arrays have different lengths {sorted(sizes)}")
            count = sizes.pop() if sizes else 1
        if any(np.ndim(v) > 1 for v in columns.values()) or sizes - {count}:
            raise CorvelError(f"each parameter value must be a scalar or have length {count}")
        if any(isinstance(v, jax.Array) for v in columns.values()):
            rows = jnp.full((count, self.num_params), jnp.nan)
            for column, value in columns.items():
                rows = rows.at[:, column].set(jnp.asarray(value, jnp.float64))
            return rows
        rows = np.full((count, self.num_params), np.nan)
        for column, value in columns.items():
            rows[:, column] = value
        return rows

    # -- evaluation --------------------------------------------------------

    def _check_params(self, params, allow_setup_errors: bool) -> None:
        """Raises ParameterError when the model reports setup errors for
        concrete parameter rows, as :meth:`prepare` does. Traced rows are not
        known until the call runs: their devices' status carries
        ``corvel.EVAL_SETUP_ERROR`` instead.

        Only running the model's setup tells, so rows are set up once as a
        batch of their own; the last few rows found clean are remembered, and
        checking them again (the same parameters every Newton iteration, say)
        costs a comparison."""
        if allow_setup_errors or isinstance(params, jax.core.Tracer):
            return
        rows = np.asarray(_real(params, "params"), dtype=np.float64)
        if rows.ndim < 1 or rows.shape[-1] != self.num_params or rows.size == 0:
            return  # refused with the shape message by the call itself
        rows = rows.reshape((-1, self.num_params))
        key = (rows.shape[0], rows.tobytes())
        with self._checked_lock:
            if key in self._checked:
                self._checked.move_to_end(key)
                return
        ids, _ = _set_up(self, rows, 1, False)
        _Handles._release(ids)
        with self._checked_lock:
            self._checked[key] = None
            while len(self._checked) > _CHECKED_ROWS:
                self._checked.popitem(last=False)

    def _site(self, voltages, params, state=None, allow_setup_errors: bool = False) -> _sites._Site:
        """Where this model's direct calls go: its id, the parameter rows and
        the state as per-row operands, and a dispatch that runs one call per
        shard of sharded rows."""
        rows, lead = _voltage_rows(voltages, self.num_nodes)
        params = _operand_rows(params, lead, self.num_params, "params")
        state = _state_rows(state, lead, self.num_states)
        return _sites._Site(self, "model", jnp.asarray([self.model_id], dtype=jnp.uint32), rows, lead,
                           (params, state), ("parameters", "state"), ("time", "temperature"),
                           self._extents, _per_shard,
                           functools.partial(self._check_declared, params, allow_setup_errors))

    def _check_declared(self, params, allow_setup_errors: bool, columns: tuple, values) -> None:
        """Checks concrete parameter rows with the declared values set, as
        any concrete rows are."""
        if not any(isinstance(v, jax.core.Tracer) for v in (params, values)):
            checked = np.array(params, dtype=np.float64)
            checked[:, list(columns)] = np.asarray(values)
            self._check_params(checked, allow_setup_errors)

    def evaluate(self, voltages: ArrayLike, params: ArrayLike, state: ArrayLike | None = None, *,
                 compact: bool = False, allow_setup_errors: bool = False, limiting: str = "off",
                 time: ArrayLike | None = None, temperature: ArrayLike | None = None,
                 opvars: Sequence[str] | None = None
                 ) -> (Evaluation | CompactEvaluation | LimitedEvaluation | LimitedCompactEvaluation
                       | OperatingPointEvaluation):
        """Currents, conductances, charges, capacitances and new state of the devices.

        ``voltages`` is ``(..., num_nodes)``; every leading axis is a device
        axis. ``params`` is ``(..., num_params)`` and broadcasts against
        them; ``state`` likewise with ``num_states`` columns (zeros when
        omitted). One custom call, under jit and vmap alike. With
        ``compact=True`` the result is a :class:`CompactEvaluation`: the
        model's own values instead of dense node-by-node matrices.

        Concrete parameter rows the model reports errors for (out of its
        bounds) raise :class:`ParameterError`, as :meth:`prepare` does, unless
        ``allow_setup_errors=True``; traced rows (arguments of a jitted
        function) are not checked: the status of their devices (compact
        results) carries the bit ``corvel.EVAL_SETUP_ERROR``.

        ``state`` is the devices' previous state (the model's own state
        variables, ``num_states`` per device: the limited voltages of a model
        written with ``$limit``, say); what the model computes as its next
        state comes back in ``new_state``: pass it as ``state`` to the next
        Newton iteration. ``limiting`` is "off", "on" or "first" (the first
        iteration of a solve, where limiters return starting values): with
        limiting on the result is a :class:`LimitedEvaluation` (or
        :class:`LimitedCompactEvaluation`) carrying the limit right-hand
        sides. ``time`` is the model's absolute time in seconds (default 0)
        and ``temperature`` each device's temperature in kelvin (default: the
        load temperature); both take a scalar or one value per device and
        may be traced (no recompilation per value).

        ``opvars`` names operating-point variables (of :attr:`opvar_names`;
        an exact name, else one matching ignoring case): the result is then
        an :class:`OperatingPointEvaluation`, the dense evaluation plus
        ``opvars`` ``(..., len(opvars))`` and each device's ``status``, from
        the same one call. Dense and without limiting only (else
        :class:`CorvelError`); an unknown name raises ``KeyError``.
        """
        self._check_params(params, allow_setup_errors)
        site = self._site(voltages, params, state)
        return _sites._evaluate(site, compact, limiting, time, temperature, opvars)

    def residual(self, voltages: ArrayLike, params: ArrayLike, *,
                 differentiable: Mapping[str, ArrayLike] | None = None,
                 allow_setup_errors: bool = False, time: ArrayLike | None = None,
                 temperature: ArrayLike | None = None) -> Residual:
        """``(currents, charges)``, differentiable with respect to ``voltages``
        and to the parameters declared in ``differentiable``.

        Runs the residual-only target (no Jacobians computed) unless
        differentiated; a JVP (and so ``grad``, ``jacfwd``, ``jacrev``,
        ``linearize``) makes one full call and applies its conductances and
        capacitances.

        ``differentiable`` maps parameter names to their values (a scalar for
        every device or one value per device, broadcast like ``params``);
        they replace those columns of ``params``, and derivatives with
        respect to them come from one sensitivity call: central differences
        of the model's outputs computed by the core (documentation page
        "Derivatives with respect to parameters"). Only real parameters can be declared.
        A tangent of ``params`` itself (any column not declared) and second
        derivatives raise :class:`CorvelError`. Setup errors, ``time`` and
        ``temperature`` (not with ``differentiable``) as in :meth:`evaluate`.
        """
        site = self._site(voltages, params, None, allow_setup_errors)
        if not differentiable:
            self._check_params(site.operands[0], allow_setup_errors)
        return _sites._residual(site, differentiable, time, temperature)

    def _declared(self, differentiable: Mapping[str, ArrayLike], lead: tuple):
        """The declared parameters' columns (sorted) and their values as rows
        ``(devices, count)`` broadcast against the device axes ``lead``."""
        columns, given = [], []
        for name, value in dict(differentiable).items():
            column = self.param_index(name)
            flags = self.param_flags[column]
            if flags & _core.PARAM_KIND_MASK == _core.PARAM_KIND_OPVAR:
                raise KeyError(f"{self.param_names[column]!r} is an operating-point variable of "
                               f"model {self.name!r}, not a parameter")
            kind = flags & _core.PARAM_TYPE_MASK
            if kind != _core.PARAM_TYPE_REAL:
                kind = "an integer" if kind == _core.PARAM_TYPE_INT else "a string"
                raise CorvelError(f"parameter {self.param_names[column]!r} is {kind} parameter: only "
                                  "real parameters can be differentiated")
            if column in columns:
                raise KeyError(f"two names for parameter {self.param_names[column]!r} in differentiable")
            columns.append(column)
            given.append(value)
        order = sorted(range(len(columns)), key=columns.__getitem__)
        columns = tuple(columns[k] for k in order)
        traced = any(isinstance(v, jax.Array) for v in given)
        xp = jnp if traced else np
        count = int(np.prod(lead, dtype=np.int64))
        values = []
        for k in order:
            what = f"differentiable values for {self.param_names[columns[order.index(k)]]!r}"
            value = xp.asarray(_real(given[k], what), dtype=np.float64)
            try:
                value = xp.broadcast_to(value, lead)
            except ValueError:
                raise CorvelError(f"{what} of shape {np.shape(value)} do not match the device axes {lead}") from None
            values.append(value.reshape((count,)))
        return columns, xp.stack(values, axis=1)

    def noise(self, voltages: ArrayLike, params: ArrayLike, frequencies: ArrayLike, *,
              allow_setup_errors: bool = False) -> jax.Array:
        """Power spectral densities of the model's noise sources at the devices' operating points.

        ``voltages`` and ``params`` as for :meth:`evaluate`; ``frequencies``
        a vector of F frequencies in hertz, finite and not negative (else
        :class:`CorvelError`; traced frequencies are checked by the call,
        which then fails with the same message). Returns ``(..., F, S)``
        float64: entry ``[..., k, j]`` is the density of source
        ``noise_sources[j]`` at ``frequencies[k]`` for the device at ``...``,
        in the model's units (A^2/Hz for the current sources of compiled
        models). A model without noise sources gives S = 0. One custom call,
        under jit and vmap alike; not differentiable (raises
        :class:`CorvelError`). Setup errors as in :meth:`evaluate`.
        """
        self._check_params(params, allow_setup_errors)
        frequencies = _frequencies(frequencies)
        return _sites._noise(self._site(voltages, params), frequencies)

    def prepare(self, params: ArrayLike, *, shards: int = 1, allow_setup_errors: bool = False,
                temperature: ArrayLike | None = None) -> "Batch":
        """Sets one device up per parameter row, once, and returns the :class:`Batch`.

        ``params`` is ``(devices, num_params)`` (host data; NaN for defaults).
        With ``shards`` > 1 the rows are split into that many equal blocks,
        each set up under its own handle, for evaluation under
        ``jax.shard_map`` (see :class:`Batch`).

        A model may report parameters out of bounds while setting a device
        up (and go on with values of its own). Then :class:`ParameterError`
        is raised, naming the devices, parameters and given values (the first
        few, then a count), and nothing is kept. With
        ``allow_setup_errors=True`` the batch is returned and the reports are
        in :attr:`Batch.setup_errors`.

        ``temperature`` (kelvin) is a scalar or one value per device
        (default: the load temperature); devices at different temperatures
        still share their model card.
        """
        return Batch._prepare(self, params, shards, allow_setup_errors, temperature)


# Models by load key, for unpickling: the same library and options give the same model.
_loaded: "weakref.WeakValueDictionary[tuple, Model]" = weakref.WeakValueDictionary()
_loaded_lock = threading.Lock()


def _unpickle_model(path, temperature, analysis, simparams, version, model):
    key = (path, temperature, analysis, simparams, version, model)
    with _loaded_lock:
        known = _loaded.get(key)
    if known is not None:
        return known
    return load(path, temperature=temperature, analysis=analysis, simparams=dict(simparams),
                version=version, model=model)


def load(path: str, *, temperature: float = 300.0, analysis: str | int = "ac",
         simparams: Mapping[str, float] | None = None, version: int | None = None,
         model: str | None = None) -> Model:
    """Loads a model library and returns its :class:`Model`.

    ``temperature`` in kelvin; ``analysis`` "dc", "ac" or "tran" (or 0, 1,
    2): under "dc" a model computes no charges or capacitances;
    ``simparams`` are named simulator parameters (``{"gmin": 1e-12}``).
    ``version`` is the OSDI version code (3 or 4); None reads it from the
    library. ``model`` is the model's name in a library holding several;
    None takes the first. Raises :class:`LoadError` with
    the core's message when the load fails.
    """
    _require_x64()
    if isinstance(analysis, str):
        if analysis.lower() not in ANALYSES:
            raise ValueError(f"analysis must be one of {list(ANALYSES)} or 0, 1, 2, got {analysis!r}")
        code = ANALYSES[analysis.lower()]
    else:
        # 1.7 or True is no analysis code: no quiet rounding.
        code = int(analysis) if isinstance(analysis, (int, np.integer)) and not isinstance(analysis, bool) else None
        if code not in ANALYSES.values():
            raise ValueError(f"analysis must be one of {list(ANALYSES)} or 0, 1, 2, got {analysis!r}")
    path = str(path)
    metadata = _core.load_osdi_library(path, temperature=float(temperature), analysis=code,
                                       simparams=dict(simparams or {}), version=version,
                                       model=model)
    if not metadata.success:
        raise LoadError(path, _core.get_last_error())
    register_targets()
    name = {v: k for k, v in ANALYSES.items()}[code]
    key = (path, float(temperature), name, tuple(sorted((str(k), float(v)) for k, v in (simparams or {}).items())),
           version, model)
    loaded = Model(path, metadata, temperature, name, key)
    with _loaded_lock:
        _loaded.setdefault(key, loaded)
    return loaded

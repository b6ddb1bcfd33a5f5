"""corvel.circuit: circuits of OSDI devices and linear elements, simulated in JAX.

Build a :class:`Circuit` from elements, then run analyses on it: :func:`op`
(operating point), :func:`dc` (sweeps), :func:`tran` (transient), :func:`ac`
and :func:`noise`. Each analysis is a JAX function of the circuit's element
values (``params``): ``jax.jit``, ``jax.vmap`` and ``jax.grad`` compose with
it, and derivatives come from the implicit-function theorem, never from
differentiating the solver loops. Results are named as SPICE names its
vectors (``v(out)``, ``i(vdd)``, ``time``, ``frequency``). :func:`read`
and :func:`parse` read a SPICE deck into a circuit and its analyses, and
:func:`run_deck` runs them (``python -m corvel.circuit DECK`` on the
command line).

JAX's 64-bit mode must be on (``jax.config.update("jax_enable_x64", True)``).
"""

from ._ac import ac, db, phase
from ._circuit import Circuit, Device, Element, Options
from ._deck import Analysis, Deck, DeckError, parse, read, run_deck
from ._errors import CircuitError
from ._noise import noise
from ._op import dc, op
from ._plot import plot
from ._results import Result
from ._samples import Samples
from ._tran import tran
from ._waveforms import Exp, Pulse, Pwl, Sin

__all__ = ["Circuit", "Options", "Element", "Device", "Result", "CircuitError",
           "op", "dc", "tran", "ac", "noise", "db", "phase", "Samples", "plot", "Pulse", "Sin", "Exp", "Pwl",
           "read", "parse", "run_deck", "Deck", "Analysis", "DeckError"]

"""The circuit library's errors."""

from corvel.jax import CorvelError


class CircuitError(CorvelError):
    """A circuit that cannot be simulated as given, or an analysis that failed
    (no convergence, a step too small): the message names the element or nodes."""

"""The circuit library's errors."""

from corvel.jax import CorvelError


class CircuitError(CorvelError):
    """A circuit that cannot be simulated as given, or an analysis that failed
    (no convergence, a step too small): the message names the element or nodes."""


def analysis_errors(analysis: str):
    """Decorates an analysis: a failure raised while its compiled code runs
    (KLU stops on a matrix it cannot factor) reaches the caller as a
    CircuitError naming the analysis, never as JAX's runtime error."""
    import functools

    import jax

    def decorate(function):
        @functools.wraps(function)
        def run(*args, **kwargs):
            try:
                out = function(*args, **kwargs)
                leaves = jax.tree_util.tree_leaves(out)
                if not any(isinstance(leaf, jax.core.Tracer) for leaf in leaves):
                    jax.block_until_ready(leaves)  # a failure surfaces here, not at a later read
                return out
            except jax.errors.JaxRuntimeError as error:
                text = str(error)
                if "singular" in text:
                    raise CircuitError(f"{analysis}: the circuit's matrix is singular (the sparse LU found no "
                                       "pivot): a node or loop whose conductances cancel, or devices "
                                       "without a DC path at the point reached") from error
                raise CircuitError(f"{analysis}: the computation failed: {text.splitlines()[0]}") from error
        return run
    return decorate

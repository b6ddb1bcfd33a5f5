"""Small-signal noise analysis: every noise source propagated to one output.

At each frequency one adjoint solve (G + jωC)ᵀ y = e_out − e_ref gives the
transfer from a current injected at any unknown to the output voltage: a
noise current of density S (A²/Hz) between unknowns a and b adds
|y_a − y_b|²·S (V²/Hz) to the output's density. The same y gives the gain
from the input source (its unit stimulus placed as its DC value is), so no
forward solve is needed. Sources: the devices' own (their models' noise
densities at the operating point) and each resistor's thermal noise 4kT/|R|
at the circuit temperature.

Derivatives with respect to element values reach the transfers and the
resistors' densities; the devices' densities are taken as constants (models
give no derivatives of them).
"""

from __future__ import annotations

from typing import Mapping

import numpy as np

import jax
import jax.numpy as jnp

from ._ac import ac_groups, frequency_grid, small_signal, solve_at, stimulus
from ._circuit import Circuit
from ._compiled import checked_params, compiled, raise_unless_converged, start_vector
from ._errors import CircuitError, analysis_errors
from ._mna import BOLTZMANN, System
from ._op import solve_op
from ._results import Result
from ._solvers import make_solver

# |gain|² is kept at least this before dividing by it, as SPICE does.
MIN_GAIN_SQUARED = 1e-20
# Densities below this are taken as it for the power law between points.
MIN_DENSITY = 1e-38


@analysis_errors("noise")
def noise(circuit: Circuit, output: str, input_source: str, kind: str, points: int, fstart: float,
          fstop: float, params: Mapping[str, float] | None = None, *, ref: str | None = None,
          solver: str = "auto") -> Result:
    """Noise analysis (SPICE's ``.noise v(output[,ref]) input_source kind points fstart fstop``).

    The operating point first; then, at every frequency of the sweep (a
    decade sweep steps by 10^(1/points) from fstart, never adjusted to end
    on fstop: see :func:`frequency_grid`), the output's noise density and
    the density referred to the input.

    Args:
        circuit: the circuit.
        output, ref: the output is V(output) − V(ref) (ref default ground).
        input_source: an independent V or I source: the gain is the transfer
            from its unit stimulus to the output (its own ``ac`` value and
            the other sources' are ignored).
        kind, points, fstart, fstop: the sweep: "dec", "oct" or "lin".
        params: element values by name overriding the circuit's; the result
            is differentiable with respect to them except through the
            devices' densities, which count as constants.
        solver: "auto", "dense" or "klu".

    Returns:
        A :class:`Result` with scale ``frequency`` (F,) and, in ``extra``:
        ``onoise_spectrum`` (V/√Hz), ``inoise_spectrum`` (onoise / |gain|:
        V/√Hz for a voltage source input, A/√Hz for a current source),
        ``gain`` (complex, (F,)), every noise source's share of the output
        density in V/√Hz as SPICE gives them (their squares add up to
        ``onoise_spectrum``²): ``onoise_<device>_<source>`` for the
        devices' sources and ``onoise_<resistor>`` for resistors; and the scalars
        ``onoise_total`` (V) and ``inoise_total`` (V or A): the square root
        of the shares' densities (V²/Hz) integrated over the sweep, each a
        power law of frequency between adjacent points, and summed; the
        input-referred total divides each interval's integral by |gain|² at
        the interval's upper end, as SPICE does (exact where the gain is
        flat). The node vectors are the operating point's. |gain|² is kept
        ≥ 1e-20 before dividing.

    Raises:
        CircuitError: an unknown output node or input source, a bad sweep,
            an unknown element in ``params``, or an operating point that
            does not converge (outside a trace).
    """
    system, solve = compiled(circuit, solver)
    params = checked_params(system, params)
    out = _node_index(system, output, "output")
    ref_index = _node_index(system, ref, "ref") if ref is not None else system.size
    if out == ref_index:
        raise CircuitError(f"noise: the output {output!r} and its reference are one node")
    name = str(input_source).lower()
    sources = [e.name for e in system.sources]
    if name not in sources:
        raise CircuitError(f"noise: the input {input_source!r} is not an independent voltage or current "
                           f"source of the circuit (sources: {', '.join(sources) or 'none'})")
    frequencies = frequency_grid(kind, points, fstart, fstop, reltol=system.options.reltol, hit_stop=False)
    run = _noise_jit(system, solver, solve, out, ref_index, sources.index(name))
    x, solved, extra = run(params, frequencies)
    raise_unless_converged(system, "noise", solved)
    ok = solved.converged
    extra = {k: jnp.where(ok, v, jnp.nan) for k, v in extra.items()}
    return Result("noise", system.unknowns, jnp.where(ok, x, jnp.nan), "frequency", jnp.asarray(frequencies),
                  converged=ok, extra=extra)


def _node_index(system: System, node, what: str) -> int:
    key = str(node).lower()
    if key in ("0", "gnd"):
        return system.size
    if key not in system.node_names:
        raise CircuitError(f"noise: the {what} {node!r} is not a node of the circuit")
    return system.node_names.index(key)


def _noise_jit(system: System, solver: str, solve, out: int, ref: int, source: int):
    cache = system.__dict__.setdefault("_jit", {})
    key = ("noise", solver, out, ref, source)
    if key not in cache:
        selector = np.zeros(system.size + 1)
        selector[out] += 1.0
        selector[ref] -= 1.0
        unit = np.zeros(len(system.sources))
        unit[source] = 1.0
        # Constants made eagerly even under an outer trace: the cache outlives it.
        with jax.ensure_compile_time_eval():
            # The adjoint system is the transpose: the same values on the swapped pattern.
            transposed = make_solver(solver, system.cols, system.rows, system.size).solve
            x0 = jnp.asarray(start_vector(system, system.circuit.nodeset))
            selector = jnp.asarray(selector[:-1])
            drive = stimulus(system, unit)

        def run(params, frequencies):
            x_op, solved = solve_op(system, solve, params, x0)
            g, c = small_signal(system, params, x_op)
            y = solve_at(transposed, g, c, selector, frequencies)          # (F, n)
            gain = y @ drive.astype(y.dtype)
            shares = _shares(system, params, x_op, y, frequencies)
            total = sum(shares.values()) if shares else jnp.zeros(frequencies.shape)
            gain2 = jnp.maximum(jnp.abs(gain) ** 2, MIN_GAIN_SQUARED)
            extra = {"onoise_spectrum": jnp.sqrt(total), "inoise_spectrum": jnp.sqrt(total / gain2),
                     "gain": gain}
            extra.update({name: jnp.sqrt(share) for name, share in shares.items()})
            integrated = [band_integral(frequencies, s, per_interval=True) for s in shares.values()]
            # Input-referred as SPICE integrates it: each interval's output
            # integral over |gain|² at the interval's upper end.
            referred = [jnp.sum(part / gain2[1:]) for part in integrated]
            integrated = [jnp.sum(part) for part in integrated]
            extra["onoise_total"] = jnp.sqrt(sum(integrated) if integrated else jnp.zeros(()))
            extra["inoise_total"] = jnp.sqrt(sum(referred) if referred else jnp.zeros(()))
            return x_op, solved, extra

        cache[key] = jax.jit(run)
    return cache[key]


def _shares(system: System, params: dict, x, y, frequencies) -> dict:
    """Each noise source's share of the output density (V²/Hz), (F,) each, by name."""
    n = system.size
    y_all = jnp.concatenate([y, jnp.zeros((y.shape[0], 1), y.dtype)], axis=1)   # column n: ground
    shares = {}
    lin = system.lin(params)
    kt4 = 4.0 * BOLTZMANN * system.options.kelvin
    index = {name: k for k, name in enumerate(system.node_names)}
    for k, e in enumerate(system.linear):
        if e.kind == "R":
            a, b = (n if node == "0" else index[node] for node in e.nodes)
            shares[f"onoise_{e.name}"] = jnp.abs(y_all[:, a] - y_all[:, b]) ** 2 * (kt4 * jnp.abs(lin[k]))
    volts_all = jax.lax.stop_gradient(jnp.concatenate([x, jnp.zeros(1)]))
    for g in ac_groups(system):
        model = g.model
        if not model.noise_sources:
            continue
        densities = g.batch.noise(volts_all[g.slots], frequencies)            # (devices, F, S)
        pairs = np.asarray(model.noise_pairs, dtype=np.int64).reshape(-1, 2)

        def slot(node):  # a model node (ground: negative or past its nodes) -> column of y_all
            return g.slots[:, node] if 0 <= node < model.num_nodes else np.full(len(g.names), n)

        for s, source in enumerate(model.noise_sources):
            a, b = slot(pairs[s, 0]), slot(pairs[s, 1])
            transfer = jnp.abs(y_all[:, a] - y_all[:, b]) ** 2                  # (F, devices)
            for d, device in enumerate(g.names):
                shares[f"onoise_{device}_{source.lower()}"] = transfer[:, d] * densities[d, :, s]
    return shares


def band_integral(frequencies, density, *, per_interval: bool = False) -> jax.Array:
    """∫ density df over the sweep, the density a power law of f between
    adjacent points (a straight line where a point is at 0 Hz); with
    ``per_interval`` the (F − 1,) integrals over each pair of adjacent points.

    Between f1 and f2 with densities n1, n2 and L = ln(f2/f1), the exponent
    is a = ln(n2/n1)/L and the integral n1·f1·L·(e^((a+1)L) − 1)/((a+1)L),
    which is n1·f1·L at a = −1 (1/f noise)."""
    f = jnp.asarray(frequencies, jnp.float64)
    if f.shape[0] < 2:
        return jnp.zeros((0,)) if per_interval else jnp.zeros(())
    n = jnp.maximum(density, MIN_DENSITY)
    f1, f2, n1, n2 = f[:-1], f[1:], n[:-1], n[1:]
    log_ok = f1 > 0
    span = jnp.log(jnp.where(log_ok, f2 / f1, 2.0))
    z = jnp.log(n2 / n1) + span                         # (a + 1)·L
    small = jnp.abs(z) < 1e-8
    exprel = jnp.where(small, 1.0 + z / 2, jnp.expm1(z) / jnp.where(small, 1.0, z))
    power = n1 * f1 * span * exprel
    straight = 0.5 * (n1 + n2) * (f2 - f1)
    parts = jnp.where(log_ok, power, straight)
    return parts if per_interval else jnp.sum(parts)

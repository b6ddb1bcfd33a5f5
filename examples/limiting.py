"""Why Newton needs voltage limiting: 5 V through 10 ohm into a diode, from a
cold start (every voltage 0).

    V_source = 5 V --[ R = 10 ]-- a --|>|-- ground

The diode is the test model limiting_diode (tests/models/limiting_diode.c),
which limits its junction voltage with pnjlim through the library's limit
table, as models written with $limit do. The unknown is V_a; Kirchhoff's
current law at a is F(V_a) = (V_a - V_source) / R + I_diode = 0.

Without limiting, the first Newton step jumps to about 5 V, where the diode
current is astronomically large, and each later step can only walk down by
about one thermal voltage: hundreds of iterations. With limiting
("first" on the first iteration, "on" after), the model evaluates at the
junction voltage pnjlim allows, keeps it in its state (carried to the next
iteration as `state`), and returns its limit right-hand side, so that the
Newton step from the given voltage stays consistent:

    J dV = -(F - limit_rhs),   F and J as evaluated at the limited voltage.

It plots the size of every Newton correction, with and without limiting,
and checks the solution against corvel.circuit's operating point of the same
circuit (its Newton iteration limits every step the same way).

Run it with:  python examples/limiting.py [--model path/to/liblimiting_diode.so] [--out limiting.png]
(default: $CORVEL_TEST_MODEL_DIR/liblimiting_diode.so, else the build tree's).
"""

from __future__ import annotations

import argparse
import os
import pathlib

import numpy as np

import jax

jax.config.update("jax_enable_x64", True)

import corvel.circuit as cc  # noqa: E402
import corvel.jax as cj  # noqa: E402

SOURCE = 5.0      # volts
RESISTANCE = 10.0  # ohms
TOLERANCE = 1e-9   # volts: the Newton step at convergence


def default_model_path() -> str:
    folder = os.environ.get("CORVEL_TEST_MODEL_DIR")
    if folder is None:
        folder = pathlib.Path(__file__).resolve().parents[1] / "build" / "cpp" / "test_models"
    return str(pathlib.Path(folder) / "liblimiting_diode.so")


def solve(model: cj.Model, limiting: bool, max_iterations: int = 1000, steps: list | None = None):
    """Newton's method on F(V_a) from V_a = 0. Returns (V_a, iterations,
    converged); appends each correction's size to `steps` when given."""
    params = model.params(1)
    v = 0.0
    state = np.zeros((1, model.num_states))
    for iteration in range(1, max_iterations + 1):
        mode = ("first" if iteration == 1 else "on") if limiting else "off"
        out = model.evaluate(np.array([[v, 0.0]]), params, state, limiting=mode)
        current = float(out.currents[0, 0])
        conductance = float(out.conductances[0, 0, 0])
        rhs = float(out.limit_rhs_resist[0, 0]) if limiting else 0.0
        # The state the model kept (its limited junction voltage) is the
        # next iteration's previous state.
        state = out.new_state
        f = (v - SOURCE) / RESISTANCE + current - rhs
        step = -f / (1.0 / RESISTANCE + conductance)
        v += step
        if steps is not None:
            steps.append(abs(step))
        if not np.isfinite(v):
            return v, iteration, False
        if abs(step) < TOLERANCE:
            return v, iteration, True
    return v, max_iterations, False


def circuit_solution(path: str) -> float:
    """V_a from corvel.circuit's operating point of the same circuit."""
    c = cc.Circuit("limiting", temp=26.85)  # the model's default 300 K, as cj.load has it
    c.voltage_source("vs", "s", "0", dc=SOURCE)
    c.resistor("r1", "s", "a", RESISTANCE)
    c.device("d1", path, ["a", "0"])
    return float(cc.op(c)["v(a)"])


def plot(steps: dict, path: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 4))
    for limiting, sizes in steps.items():
        ax.semilogy(range(1, len(sizes) + 1), sizes, ".-" if limiting else "-",
                    label="with limiting" if limiting else "without limiting")
    ax.axhline(TOLERANCE, color="gray", ls="--", lw=1, label="tolerance")
    ax.set_xscale("log")
    ax.set_xlabel("Newton iteration")
    ax.set_ylabel("|correction of V_a| [V]")
    ax.set_title(f"{SOURCE:g} V through {RESISTANCE:g} ohm into a diode, from 0 V")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main(argv=None) -> dict:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", default=default_model_path())
    parser.add_argument("--out", default="limiting.png", help="PNG file to write")
    args = parser.parse_args(argv)
    model = cj.load(args.model)
    results, steps = {"circuit": circuit_solution(args.model)}, {}
    for limiting in (True, False):
        steps[limiting] = []
        v, iterations, converged = solve(model, limiting, steps=steps[limiting])
        results[limiting] = (v, iterations, converged)
        label = "with limiting   " if limiting else "without limiting"
        outcome = f"converged to V_a = {v:.6f} V" if converged else f"did not converge (V_a = {v})"
        print(f"{label}: {iterations:4d} Newton iterations, {outcome}")
    print(f"corvel.circuit.op: V_a = {results['circuit']:.6f} V")
    plot(steps, args.out)
    print(f"plot written to {args.out}")
    return results


if __name__ == "__main__":
    main()

"""DC transfer of a diode-resistor circuit, solved by Newton's method in JAX.

    V_source --[ R ]-- d --|>|-- ground        (the diode's series resistance
                                                 makes its internal node ai)

The diode is the model shipped with corvel. The unknowns are the voltages of
nodes d and ai; Kirchhoff's current law at both is F(x; V_source) = 0 with

    F_d  = (V_d - V_source) / R + I_diode,a(V_d, 0, V_ai)
    F_ai = I_diode,ai(V_d, 0, V_ai)

Each point of the sweep is solved by Newton's method in a `lax.while_loop`
inside `jax.jit`; F and its Jacobian dF/dx come from `jax.jacfwd` of the
model's residual, which makes one custom call per Newton step (the device's
currents and conductances together). The whole sweep is one `jax.vmap` of
the solver, so each Newton step evaluates every point in that single call.
`jax.grad` of the solution gives the sensitivity d(V_diode)/d(V_source)
through one final differentiable Newton step, without differentiating the
loop.

Writes diode_sweep.png (I-V curve and sensitivity) and prints a table.
Run it with:  python examples/diode_sweep.py [--out diode_sweep.png]
"""

from __future__ import annotations

import argparse
import pathlib
import re

import numpy as np

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402

import corvel  # noqa: E402
import corvel.jax as cj  # noqa: E402

MODEL = pathlib.Path(corvel.__file__).parent / "models" / "diode.osdi"
R = 1e3  # ohm
DIODE = {"is": 1e-14, "n": 1.0, "rs": 5.0}
MAX_STEP = 0.1  # volt: Newton steps are limited so that exp() stays in range
TOLERANCE = 1e-12  # volt
MAX_ITERATIONS = 200

diode = cj.load(MODEL, analysis="dc")
params = diode.params(1, **DIODE)


def kcl(x, v_source):
    """Currents leaving nodes d and ai (zero at the solution)."""
    voltages = jnp.stack([x[0], 0.0, x[1]])[None]  # node order: a, c, ai
    currents = diode.residual(voltages, params).currents[0]
    return jnp.stack([(x[0] - v_source) / R + currents[0], currents[2]])


def residual_and_jacobian(f, x):
    """f(x) and its Jacobian from one evaluation of the model."""
    def value_twice(x):
        value = f(x)
        return value, value

    jacobian, residual = jax.jacfwd(value_twice, has_aux=True)(x)
    return residual, jacobian


def newton(f, x0):
    """Solves f(x) = 0 with limited Newton steps in a lax.while_loop."""

    def step(carry):
        x, _, count = carry
        residual, jacobian = residual_and_jacobian(f, x)
        dx = jnp.clip(jnp.linalg.solve(jacobian, -residual), -MAX_STEP, MAX_STEP)
        return x + dx, jnp.max(jnp.abs(dx)), count + 1

    def more(carry):
        _, size, count = carry
        return (size > TOLERANCE) & (count < MAX_ITERATIONS)

    x, _, count = jax.lax.while_loop(more, step, (x0, jnp.inf, 0))
    return x, count


def solve(v_source):
    """Node voltages (V_d, V_ai) and Newton iteration count at one source voltage.

    The loop runs on a constant source voltage; one more Newton step, which
    changes nothing at the solution, carries the derivative: there it is
    -(dF/dx)^-1 dF/dV_source, the implicit function theorem's.
    """
    x, iterations = newton(lambda x: kcl(x, jax.lax.stop_gradient(v_source)), jnp.zeros(2))
    residual, jacobian = residual_and_jacobian(lambda x: kcl(x, v_source), jax.lax.stop_gradient(x))
    return x - jnp.linalg.solve(jacobian, residual), iterations


def diode_voltage(v_source):
    x, iterations = solve(v_source)
    return x[0], (x, iterations)


@jax.jit
def sweep(v_source):
    """Diode voltage, circuit current, d(V_diode)/d(V_source) and iterations per point."""
    sensitivity, (x, iterations) = jax.vmap(jax.grad(diode_voltage, has_aux=True))(v_source)
    return x[:, 0], (v_source - x[:, 0]) / R, sensitivity, iterations


def main() -> None:
    parser = argparse.ArgumentParser(description="DC sweep of a diode-resistor circuit in JAX")
    parser.add_argument("--out", default="diode_sweep.png", help="PNG file to write")
    parser.add_argument("--points", type=int, default=101)
    args = parser.parse_args()

    v_source = jnp.linspace(0.0, 5.0, args.points)
    v_diode, current, sensitivity, iterations = (np.asarray(a) for a in sweep(v_source))
    calls = re.findall(r"custom_call @(corvel_\w+)", sweep.lower(v_source).as_text())

    # Check the sensitivity against a central difference of the solved sweep.
    h = 1e-6
    numeric = (np.asarray(sweep(v_source + h)[0]) - np.asarray(sweep(v_source - h)[0])) / (2 * h)
    print(f"{diode.name} ({', '.join(diode.nodes)}) + {R:g} ohm, {args.points} points, "
          f"Newton iterations per point: {iterations.min()}..{iterations.max()}")
    print(f"custom calls in the compiled sweep: {len(calls)} ({', '.join(sorted(set(calls)))}): one per "
          "Newton step and one for the sensitivities, each evaluating all points at once")
    print(f"largest |d(V_diode)/d(V_source) - finite difference|: {np.abs(sensitivity - numeric).max():.2e}\n")
    print(f"{'V_source [V]':>12} {'V_diode [V]':>12} {'I [mA]':>10} {'dVd/dVs':>10}")
    for k in np.linspace(0, args.points - 1, 9).astype(int):
        print(f"{v_source[k]:>12.3f} {v_diode[k]:>12.5f} {1e3 * current[k]:>10.5f} {sensitivity[k]:>10.5f}")

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, (iv, sens) = plt.subplots(1, 2, figsize=(10, 4))
    iv.plot(v_diode, 1e3 * current)
    iv.set(xlabel="V_diode [V]", ylabel="I [mA]", title="Diode I-V along the sweep")
    sens.plot(v_source, sensitivity, label="jax.grad through the solve")
    sens.plot(v_source[::5], numeric[::5], "o", mfc="none", label="finite difference")
    sens.set(xlabel="V_source [V]", ylabel="d(V_diode)/d(V_source)", title="Sensitivity")
    sens.legend()
    for axes in (iv, sens):
        axes.grid(True, alpha=0.3)
    figure.tight_layout()
    figure.savefig(args.out, dpi=120)
    print(f"\nwrote {args.out}")


if __name__ == "__main__":
    main()

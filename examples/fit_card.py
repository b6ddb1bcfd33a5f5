"""Fitting model-card parameters to drain-current curves with corvel's
derivatives with respect to parameters.

Synthetic Id-Vg curves at several drain voltages are generated from known
card values; the fit starts 20-30% off and recovers them with optimistix's
Levenberg-Marquardt solver, whose Jacobians come from jax.jacfwd through
Model.residual(..., differentiable={...}): one sensitivity call per
evaluation, central differences of the model computed by corvel's core.
Uses the MOSFET model that ships with corvel, or with --psp
psp103_nqs.osdi (PSP 103 compiled with OpenVAF, not shipped with
corvel: set CORVEL_SHARED_MODELS to the folder that holds it).

Run it with:  python examples/fit_card.py [--psp] [--points 41] [--out fit.png]
"""

import argparse
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).parent))

import jax  # noqa: E402
import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402
import optimistix as optx  # noqa: E402

jax.config.update("jax_enable_x64", True)

import corvel  # noqa: E402
import corvel.jax  # noqa: E402
from shared_models import shared_model  # noqa: E402

PACKAGED_MOSFET = pathlib.Path(corvel.__file__).parent / "models" / "mosfet.osdi"
REAL_MOSFET = shared_model("psp103_nqs.osdi")

# The card: fixed values, the fitted parameters' true values and where the
# fit starts (factors of the true values).
PACKAGED = dict(fixed={"type": 1, "w": 1e-6, "l": 0.2e-6},
                true={"vto": 0.45, "kp": 3e-4, "lambda": 0.15, "n": 1.3},
                start=[1.25, 0.75, 1.3, 0.8], vdd=1.2)
PSP = dict(fixed={"type": 1, "W": 1e-6, "L": 1e-7},
           true={"VFBO": -1.0, "UO": 0.05, "TOXO": 2e-9},
           start=[1.2, 0.75, 1.25], vdd=1.0)


def curves(model, vd_values, vg):
    """Voltage rows of Id-Vg sweeps, one sweep per drain voltage: nodes d,
    g, s, b, internal nodes at their terminal's voltage."""
    rows = np.zeros((len(vd_values), len(vg), model.num_nodes))
    rows[:, :, 0] = np.asarray(vd_values)[:, None]
    rows[:, :, 1] = vg[None, :]
    for k, name in enumerate(model.nodes[model.num_terminals:], start=model.num_terminals):
        # Internal nodes: the drain side ones at the drain, the others at the source.
        rows[:, :, k] = rows[:, :, 0] if name.lower().startswith("d") else 0.0
    return rows.reshape(-1, model.num_nodes)


def drain_current(model, voltages, base, names, values):
    declared = {name: values[k] for k, name in enumerate(names)}
    return model.residual(voltages, base, differentiable=declared).currents[:, 0]


def fit(model, card, points: int):
    names, true = list(card["true"]), np.asarray(list(card["true"].values()))
    vg = np.linspace(0.0, card["vdd"], points)
    vd = [0.05, card["vdd"] / 2, card["vdd"]]
    voltages = curves(model, vd, vg)
    base = model.params(len(voltages), **card["fixed"])
    measured = np.asarray(drain_current(model, voltages, base, names, jnp.asarray(true)))
    weight = 1.0 / (np.abs(measured) + 1e-3 * np.abs(measured).max())  # relative misfit, floored

    # The solver works on the values relative to their start, of order 1.
    start = true * np.asarray(card["start"])

    def misfit(y, _):
        return (drain_current(model, voltages, base, names, y * start) - measured) * weight

    solver = optx.LevenbergMarquardt(rtol=1e-13, atol=1e-13)
    began = time.perf_counter()
    solution = optx.least_squares(misfit, solver, jnp.ones(len(names)), max_steps=200, throw=False)
    elapsed = time.perf_counter() - began
    found = np.asarray(solution.value) * start
    before = np.asarray(drain_current(model, voltages, base, names, jnp.asarray(start)))
    after = np.asarray(drain_current(model, voltages, base, names, jnp.asarray(found)))
    return dict(names=names, true=true, start=start, found=found, vg=vg, vd=vd, measured=measured,
                before=before, after=after, steps=int(solution.stats["num_steps"]), seconds=elapsed)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--psp", action="store_true", help=f"use {REAL_MOSFET}")
    parser.add_argument("--points", type=int, default=41, help="gate voltages per curve")
    parser.add_argument("--out", default="fit_card.png")
    args = parser.parse_args(argv)
    if args.psp:
        if not REAL_MOSFET.is_file():
            raise SystemExit(f"--psp needs PSP 103 at {REAL_MOSFET} (psp103_nqs.osdi, compiled with "
                             "OpenVAF; set CORVEL_SHARED_MODELS to the folder that holds it)")
        model, card = corvel.jax.load(str(REAL_MOSFET), temperature=300.15), PSP
    else:
        model, card = corvel.jax.load(str(PACKAGED_MOSFET)), PACKAGED
    result = fit(model, card, args.points)
    worst = np.max(np.abs(result["found"] / result["true"] - 1))
    print(f"fitting {len(result['names'])} card parameters of {model.name} to "
          f"{len(result['vd'])} Id-Vg curves of {args.points} points")
    for name, true, start, found in zip(result["names"], result["true"], result["start"], result["found"]):
        print(f"  {name:8s} true {true:.6g}  start {start:.6g}  found {found:.10g}  "
              f"(relative error {abs(found / true - 1):.1e})")
    print(f"  {result['steps']} Levenberg-Marquardt steps, {result['seconds']:.2f} s; "
          f"worst relative error {worst:.1e}")

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6.5, 4))
    shape = (len(result["vd"]), len(result["vg"]))
    for k, vd in enumerate(result["vd"]):
        ax.semilogy(result["vg"], np.abs(result["measured"].reshape(shape)[k]), "k.", ms=3,
                    label="synthetic data" if k == 0 else None)
        ax.semilogy(result["vg"], np.abs(result["before"].reshape(shape)[k]), "--", color=f"C{k}",
                    label=f"start, Vd={vd:.2f} V")
        ax.semilogy(result["vg"], np.abs(result["after"].reshape(shape)[k]), "-", color=f"C{k}",
                    label=f"fitted, Vd={vd:.2f} V")
    ax.set_xlabel("Vg (V)")
    ax.set_ylabel("|Id| (A)")
    ax.set_title(f"{model.name}: card fitted by Levenberg-Marquardt")
    ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(args.out, dpi=120)
    print(f"  plot written to {args.out}")
    return worst


if __name__ == "__main__":
    main()

"""Operating-point variables (drain current, gm, gds, vth, ...) of transistors over a gate sweep.

A model may report named operating-point variables besides its currents and
Jacobians. corvel reads the chosen ones right after each device's evaluation:
one jitted custom call evaluates every (device, gate voltage) pair and
returns them next to the usual results. The table shows them beside the
drain current of the plain evaluation, and the plot shows them against the
gate voltage, one line per width.

The MOSFET shipped with corvel reports none, so this uses PSP 103:
psp103_nqs.osdi, compiled with OpenVAF, which corvel does not ship. Pass
--psp PATH, or set CORVEL_SHARED_MODELS to the folder that holds it;
without it the example says so and stops.

Run it with:  python examples/operating_point.py [--psp PATH] [--vd 1.0] [--points 7] [--out operating_point.png]
"""

import argparse
import pathlib

import numpy as np

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402

import corvel  # noqa: E402
import corvel.jax  # noqa: E402
from shared_models import shared_model  # noqa: E402

PACKAGED_MOSFET = pathlib.Path(corvel.__file__).parent / "models" / "mosfet.osdi"
REAL_MOSFET = shared_model("psp103_nqs.osdi")

# The variables to show, found by name ignoring case.
WANTED = ("ids", "gm", "gds", "vth")
WIDTHS = (1e-6, 2e-6, 4e-6)  # one device per width, all L = 0.1 um


def find_model(psp: pathlib.Path | None):
    """The first MOSFET model with operating-point variables: --psp, the
    packaged one, then the real library if present. None if there is none."""
    candidates = [psp] if psp else [PACKAGED_MOSFET, REAL_MOSFET]
    for path in candidates:
        if path.is_file():
            model = corvel.jax.load(path, temperature=300.15, analysis="dc", version=None)
            if corvel.get_opvar_names(model.model_id):
                return model
    return None


def opvar_call(model: corvel.jax.Model, devices: int, count: int):
    """fn(opvar_ids, voltages, params) -> (currents, opvars, status) through the opvar target."""
    jax.ffi.register_ffi_target("corvel_opvar_eval", corvel.batched_osdi_opvar_eval(), platform="cpu")
    n, f64 = model.num_nodes, jnp.float64
    results = (jax.ShapeDtypeStruct((devices, n), f64),        # currents
               jax.ShapeDtypeStruct((devices, n, n), f64),     # conductances
               jax.ShapeDtypeStruct((devices, n), f64),        # charges
               jax.ShapeDtypeStruct((devices, n, n), f64),     # capacitances
               jax.ShapeDtypeStruct((devices, model.num_states), f64),  # new state
               jax.ShapeDtypeStruct((devices, count), f64),    # the chosen variables
               jax.ShapeDtypeStruct((devices,), jnp.uint32))   # eval flags per device
    model_id = jnp.array([model.model_id], dtype=jnp.uint32)
    state = jnp.zeros((devices, model.num_states))

    def call(opvar_ids, voltages, params):
        out = jax.ffi.ffi_call("corvel_opvar_eval", results)(model_id, opvar_ids, voltages, params, state)
        return out[0], out[5], out[6]
    return call


def sweep(model: corvel.jax.Model, vd: float, gates: np.ndarray):
    """Every width at every gate voltage (drain at vd, source and bulk at 0):
    (widths, gates, names, operating-point values, plain drain current)."""
    names = corvel.get_opvar_names(model.model_id)
    lowered = [name.lower() for name in names]
    shown = [lowered.index(w) for w in WANTED if w in lowered] or list(range(min(4, len(names))))
    terminals = [t.lower() for t in model.terminals]
    drain, gate = terminals.index("d"), terminals.index("g")

    width, vg = (a.ravel() for a in np.meshgrid(WIDTHS, gates, indexing="ij"))
    voltages = np.zeros((width.size, model.num_nodes))
    voltages[:, drain], voltages[:, gate] = vd, vg
    params = model.params(W=width, L=0.1e-6)

    call = jax.jit(opvar_call(model, width.size, len(shown)))
    currents, opvars, status = call(jnp.array(shown, dtype=jnp.uint32), voltages, params)
    if np.any(np.asarray(status) & corvel.EVAL_FATAL):
        raise RuntimeError("the model reported a fatal error")
    plain = model.evaluate(voltages, params).currents[:, drain]
    # The opvar target's own currents are the plain evaluation's.
    np.testing.assert_allclose(np.asarray(currents)[:, drain], np.asarray(plain), rtol=1e-12)
    return width, vg, [names[k] for k in shown], np.asarray(opvars), np.asarray(plain)


def plot(width, vg, names, opvars, plain, title: str, path: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, len(names), figsize=(3.2 * len(names), 3.4), squeeze=False)
    for k, (ax, name) in enumerate(zip(axes[0], names)):
        for w in np.unique(width):
            rows = width == w
            ax.plot(vg[rows], opvars[rows, k], ".-", label=f"W = {w * 1e6:g} um")
            if k == 0:
                ax.plot(vg[rows], plain[rows], "k:", lw=1)
        ax.set_xlabel("Vg [V]")
        ax.set_title(name)
        ax.grid(True, alpha=0.3)
    axes[0][0].legend(fontsize=7)
    fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--psp", type=pathlib.Path, help=f"model library (default: {REAL_MOSFET} if present)")
    parser.add_argument("--vd", type=float, default=1.0, help="drain voltage")
    parser.add_argument("--points", type=int, default=7, help="gate voltages from 0 to 1.2 V")
    parser.add_argument("--out", default="operating_point.png", help="PNG file to write")
    args = parser.parse_args(argv)

    model = find_model(args.psp)
    if model is None:
        print("operating_point.py needs a model with operating-point variables: "
              f"the packaged MOSFET has none, and PSP 103 is not at {args.psp or REAL_MOSFET} "
              "(psp103_nqs.osdi, compiled with OpenVAF: pass --psp PATH, or set "
              "CORVEL_SHARED_MODELS to the folder that holds it)")
        return
    width, vg, names, opvars, plain = sweep(model, args.vd, np.linspace(0.0, 1.2, args.points))

    print(f"{model.name}: Vd = {args.vd} V, L = 0.1 um, {width.size} devices in one call")
    print(f"{'W [um]':>7} {'Vg [V]':>7} " + " ".join(f"{n:>11}" for n in names) + f" {'I(d) plain':>11}")
    for row in range(width.size):
        values = " ".join(f"{v:11.4e}" for v in opvars[row])
        print(f"{width[row] * 1e6:7.1f} {vg[row]:7.2f} {values} {plain[row]:11.4e}")
    plot(width, vg, names, opvars, plain, f"{model.name}: Vd = {args.vd} V, L = 0.1 um", args.out)
    print(f"plot written to {args.out}")


if __name__ == "__main__":
    main()

"""Evaluate a batch of diodes from jitted JAX code with corvel.

Loads the diode model shipped with the package, evaluates eight diodes with
different areas and emission coefficients at different voltages through the
XLA custom call, then prepares the same devices once under a batch handle and
evaluates them again from the handle.

Run it with:  python examples/demo.py
"""

import pathlib

import numpy as np

import jax

jax.config.update("jax_enable_x64", True)  # the handlers take F64 buffers and U64 handle ids

import jax.numpy as jnp  # noqa: E402

import corvel  # noqa: E402

MODEL = pathlib.Path(corvel.__file__).parent / "models" / "diode.osdi"
DEVICES = 8


def result_types(rows: int, nodes: int, states: int):
    """currents, conductances, charges, capacitances, new_state."""
    f64 = jnp.float64
    row, jacobian = jax.ShapeDtypeStruct((rows, nodes), f64), jax.ShapeDtypeStruct((rows, nodes, nodes), f64)
    return [row, jacobian, row, jacobian, jax.ShapeDtypeStruct((rows, states), f64)]


def main() -> None:
    meta = corvel.load_osdi_library(str(MODEL))
    if not meta.success:
        raise SystemExit(f"cannot load {MODEL}: {corvel.get_last_error()}")
    names = corvel.get_param_names(meta.model_id)
    print(f"model {meta.model_id}: {meta.num_pins} terminals, {meta.num_nodes} nodes, parameters {names}")

    jax.ffi.register_ffi_target("corvel_eval", corvel.batched_osdi_eval(), platform="cpu")
    jax.ffi.register_ffi_target("corvel_eval_handle", corvel.batched_osdi_eval_handle(), platform="cpu")

    # One parameter row per device; NaN keeps the model's default (rs = 0, so the
    # internal anode node collapses onto the anode).
    params = np.full((DEVICES, meta.num_params), np.nan)
    params[:, names.index("area")] = np.linspace(0.5, 2.0, DEVICES)
    params[:, names.index("n")] = np.tile([1.0, 1.5], DEVICES // 2)

    # Voltages of nodes a, c, ai: the anode swept, the cathode grounded.
    anode = np.linspace(0.40, 0.75, DEVICES)
    voltages = np.column_stack([anode, np.zeros(DEVICES), anode])
    old_state = np.zeros((DEVICES, meta.num_states))
    results = result_types(DEVICES, meta.num_nodes, meta.num_states)

    @jax.jit
    def evaluate(model_id, voltages, params, old_state):
        return jax.ffi.ffi_call("corvel_eval", results)(model_id, voltages, params, old_state)

    @jax.jit
    def evaluate_handle(handle_id, voltages, old_state):
        return jax.ffi.ffi_call("corvel_eval_handle", results)(handle_id, voltages, old_state)

    currents, conductances, charges, _, _ = evaluate(
        jnp.asarray([meta.model_id], jnp.uint32), voltages, params, old_state)

    # The same devices, set up once under a handle and evaluated from it.
    handle = corvel.osdi_setup_batch(meta.model_id, DEVICES, meta.num_params, params.ctypes.data)
    try:
        handle_currents = evaluate_handle(jnp.asarray([handle], jnp.uint64), voltages, old_state)[0]
    finally:
        corvel.osdi_free_handle(handle)

    print(f"\n{'dev':>3} {'area':>6} {'n':>4} {'V(a) [V]':>9} {'I(a) [A]':>12} {'dI/dV [S]':>12} {'Q(a) [C]':>12}")
    for d in range(DEVICES):
        print(f"{d:>3} {params[d, names.index('area')]:>6.3f} {params[d, names.index('n')]:>4.1f} "
              f"{anode[d]:>9.3f} {currents[d, 0]:>12.4e} {conductances[d, 0, 0]:>12.4e} {charges[d, 0]:>12.4e}")
    print(f"\nhandle {handle} gives the same currents: {bool(np.array_equal(currents, handle_currents))}")


if __name__ == "__main__":
    main()

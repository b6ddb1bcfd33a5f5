"""The compact XLA FFI handlers: the model's own values without dense rows.

Dense rows rebuilt from them in numpy (pairs through the node mapping,
merged-node rows from the voltages) must equal the dense handlers' results bit
for bit; the handle's node mapping, offered once per batch, must equal the
one direct evaluation reports per call.
"""

import jax
import jax.numpy as jnp
import numpy as np
import pytest

import corvel
from conftest import FFI_ERRORS, TARGETS, handle_id_buffer, model_id_buffer, result_specs, sizes_of
from test_xla_handlers import model_params, voltages_for

@pytest.fixture(scope="module")
def compact_call(xla_call):
    """Calls a compact target ("full" or "residual" variant) from jitted code;
    `widths` replaces the model's Jacobian entry counts in the result shapes."""

    def call(kind, variant, model_id, id_buf, *operands, widths=None):
        variant = "compact" if variant == "full" else "residual_compact"
        results = None
        if widths is not None:
            voltages, old_state = operands[0], operands[-1]
            sizes = sizes_of({"voltages": voltages, "old_state": old_state},
                             {"resist_pairs": widths[0], "react_pairs": widths[1]})
            results = [shape for shape, _ in result_specs(TARGETS[kind, variant], sizes)]
        return xla_call(kind, variant, id_buf, *operands, results=results)

    return call


def rebuild_dense(model_id, voltages, mapping, currents, resist, charges, react):
    """Dense rows from compact ones, the way the dense path documents them."""
    rows, n = voltages.shape
    currents, charges = currents.copy(), charges.copy()
    cond = np.zeros((rows, n, n))
    cap = np.zeros((rows, n, n))
    for values, pairs, matrix in ((resist, corvel.get_resist_jac_pairs(model_id), cond),
                                  (react, corvel.get_react_jac_pairs(model_id), cap)):
        for row in range(rows):
            for e, (a, b) in enumerate(pairs):
                r, c = mapping[row, a], mapping[row, b]
                if r < n and c < n:
                    matrix[row, r, c] += values[row, e]
    for row in range(rows):
        for i in range(n):
            m = mapping[row, i]
            if m == i:
                continue
            charges[row, i] = 0.0
            cond[row, i, i] = 1.0
            if m == n:
                currents[row, i] = voltages[row, i]
            else:
                currents[row, i] = voltages[row, i] - voltages[row, m]
                cond[row, i, m] = -1.0
    return currents, cond, charges, cap


@pytest.mark.parametrize("name", ["diode", "collapse", "probe"])
def test_compact_rebuilds_the_dense_results(load, xla_call, compact_call, make_handle, name):
    meta = load(name, analysis=2)
    devices, repeats = 5, 2
    params = model_params(name, devices, seed=11)
    voltages = voltages_for(meta.num_nodes, devices, seed=12)
    old_state = np.zeros((devices, meta.num_states))
    mid = model_id_buffer(meta.model_id)

    cur, resist, chg, react, new_state, mapping, status = compact_call(
        "direct", "full", meta.model_id, mid, voltages, params, old_state)
    dense = xla_call("direct", "full", mid, voltages, params, old_state)
    for got, want in zip(rebuild_dense(meta.model_id, voltages, mapping, cur, resist, chg, react),
                         dense[:4]):
        np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(new_state, dense[4])
    assert not status.any()
    residual = compact_call("direct", "residual", meta.model_id, mid, voltages, params, old_state)
    for got, want in zip(residual[:4], (cur, chg, new_state, mapping)):
        np.testing.assert_array_equal(got, want)

    handle = make_handle(meta.model_id, params)
    np.testing.assert_array_equal(corvel.osdi_handle_node_mapping(handle), mapping)
    assert corvel.osdi_handle_model_id(handle) == meta.model_id
    rows = np.tile(voltages, (repeats, 1))
    hid = handle_id_buffer(handle)
    h = compact_call("handle", "full", meta.model_id, hid, rows,
                     np.zeros((devices * repeats, meta.num_states)))
    for got, want in zip(h[:4], (cur, resist, chg, react)):
        np.testing.assert_array_equal(got, np.tile(want, (repeats,) + (1,) * (want.ndim - 1)))
    hr = compact_call("handle", "residual", meta.model_id, hid, rows,
                      np.zeros((devices * repeats, meta.num_states)))
    np.testing.assert_array_equal(hr[0], h[0])
    np.testing.assert_array_equal(hr[1], h[2])


def test_unknown_handle_has_an_empty_mapping():
    assert corvel.osdi_handle_node_mapping(987654).shape == (0, 0)
    assert corvel.osdi_handle_model_id(987654) == 0


@pytest.mark.parametrize("kind", ["direct", "handle"])
def test_jacobian_width_must_equal_the_pair_count(load, compact_call, make_handle, kind):
    meta = load("diode")
    params = model_params("diode", 2)
    voltages = voltages_for(meta.num_nodes, 2)
    jr = len(corvel.get_resist_jac_pairs(meta.model_id))
    jc = len(corvel.get_react_jac_pairs(meta.model_id))
    if kind == "direct":
        ids, operands = model_id_buffer(meta.model_id), (voltages, params, np.zeros((2, 0)))
    else:
        ids, operands = handle_id_buffer(make_handle(meta.model_id, params)), (voltages, np.zeros((2, 0)))
    with pytest.raises(FFI_ERRORS, match="resist_jacobian must have shape"):
        compact_call(kind, "full", meta.model_id, ids, *operands, widths=(jr + 1, jc))


@pytest.mark.parametrize("name", ["diode", "collapse"])
def test_jax_layer_rebuilds_dense_rows_and_sums_into_a_system(model_path, name):
    import corvel.jax as cj

    model = cj.load(model_path(name), analysis="tran")
    params = model_params(name, 6, seed=21)
    voltages = voltages_for(model.num_nodes, 6, seed=22)
    dense = model.evaluate(voltages, params)
    compact = model.evaluate(voltages, params, compact=True)
    for got, want in zip(cj.dense_from_compact(model, compact, voltages), dense):
        np.testing.assert_array_equal(np.asarray(got), np.asarray(want))

    # Every device node row and Jacobian entry to its own global slot, ground dropped.
    n, jr, jc = model.num_nodes, len(model.resist_pairs), len(model.react_pairs)
    eq = np.arange(6 * n).reshape(6, n) % 5
    eq[:, 0] = -1
    ri = np.arange(6 * jr).reshape(6, jr) % 7
    ci = np.arange(6 * jc).reshape(6, jc) % 3
    total = cj.add_to_system(compact, eq, ri, ci, 5, 7, 3)
    assert total.capacitances.shape == (3,) and total.charges.shape == (5,)
    # Each sum, by value: the charges and capacitances (non-zero in transient
    # analysis) as well as the currents and conductances.
    for field, values, index, size in (("currents", compact.currents, eq, 5),
                                       ("charges", compact.charges, eq, 5),
                                       ("conductances", compact.resist_jacobian, ri, 7),
                                       ("capacitances", compact.react_jacobian, ci, 3)):
        values = np.asarray(values)
        expect = np.zeros(size)
        np.add.at(expect, index[index >= 0], values[index >= 0])
        assert np.abs(expect).max() > 0, field
        np.testing.assert_allclose(np.asarray(getattr(total, field)), expect, rtol=1e-15, atol=0,
                                   err_msg=field)

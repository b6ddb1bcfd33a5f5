"""Stamping maps of a circuit: hand-checked on a small circuit of two models
(resistors and the collapsing test model), then summed into a system and
compared with a per-device loop over the dense rows."""

import numpy as np
import pytest

import jax
import jax.numpy as jnp

import corvel.jax as cj

G, S0 = cj.GROUND, cj.source_slot(0)


@pytest.fixture(scope="module")
def circuit(model_path):
    """Named unknowns a = 0 and b = 1, one source. Resistors a-ground and
    b-source; collapse devices (t0, t1) = (a, b) keeping both internal nodes,
    and (b, a) with i3 merged into i2 (mask bit 0)."""
    resistor = cj.load(model_path("resistor"), analysis="tran")
    collapse = cj.load(model_path("collapse"), analysis="tran")
    r_params, c_params = np.full((2, resistor.num_params), np.nan), np.array([[0.0], [1.0]])
    r_batch, c_batch = resistor.prepare(r_params), collapse.prepare(c_params)
    batches = [(resistor, r_batch, r_params, [[0, G], [1, S0]]),
               (collapse, c_batch, c_params, [[0, 1], [1, 0]])]
    pattern, maps = cj.stamping_maps([(m, b.node_mapping, t) for m, b, _, t in batches], 2, 1)
    yield pattern, maps, batches
    r_batch.free()
    c_batch.free()


def test_maps_of_a_hand_checked_circuit(circuit):
    pattern, (r, c), _ = circuit
    # Internal unknowns device by device: i2 and i3 of the first, i2 of the second.
    assert pattern.num_unknowns == 5 and pattern.num_sources == 1
    np.testing.assert_array_equal(c.internal, [[0, 2], [0, 3], [1, 2]])
    assert r.internal.shape == (0, 2)
    # Places on [a, b, 0.i2, 0.i3, 1.i2, source, ground].
    np.testing.assert_array_equal(r.slots, [[0, 6], [1, 5]])
    np.testing.assert_array_equal(c.slots, [[0, 1, 2, 3], [1, 0, 4, 4]])
    # Rows on ground, on a source and a merged node's row are no equations.
    np.testing.assert_array_equal(r.equation, [[0, -1], [1, -1]])
    np.testing.assert_array_equal(c.equation, [[0, 1, 2, 3], [1, 0, 4, -1]])
    # Pattern: the union of both collapse devices' blocks, sorted, unique.
    expected = {0: [0, 1, 2, 3, 4], 1: [0, 1, 2, 3, 4], 2: [0, 1, 2, 3], 3: [0, 1, 2, 3], 4: [0, 1, 4]}
    np.testing.assert_array_equal(pattern.rows, [k for k, cols in expected.items() for _ in cols])
    np.testing.assert_array_equal(pattern.cols, [col for cols in expected.values() for col in cols])
    np.testing.assert_array_equal(pattern.indptr, [0, 5, 10, 14, 18, 21])
    np.testing.assert_array_equal(pattern.diagonal, [0, 6, 12, 17, 20])
    assert pattern.nnz == 21 and pattern.num_values == 21 + 5
    # Resistors (pairs (a,a) (a,b) (b,a) (b,b)): a-ground keeps (a,a) only;
    # b-source keeps (b,b) and puts (b,source) into the source block's row b.
    np.testing.assert_array_equal(r.resist, [[0, -1, -1, -1], [6, 21 + 1, -1, -1]])
    assert r.react.shape == (2, 0)
    # Collapse: entry 4r + c of device d lands on (slots[d, r], slots[d, c]).
    for d in range(2):
        cells = list(zip(pattern.rows[c.resist[d]], pattern.cols[c.resist[d]]))
        assert cells == [(c.slots[d, i], c.slots[d, j]) for i in range(4) for j in range(4)]
    np.testing.assert_array_equal(c.react, [[0, 6, 12, 17], [6, 0, 20, 20]])


def test_summed_system_matches_a_per_device_loop(circuit):
    pattern, maps, batches = circuit
    u, s = pattern.num_unknowns, pattern.num_sources
    voltages = np.array([0.3, -0.7, 0.2, 1.1, -0.4, 0.9, 0.0])  # unknowns, source, ground
    i = np.zeros(u)
    q = np.zeros(u)
    i_dense, q_dense = np.zeros(u), np.zeros(u)
    G_dense, C_dense = np.zeros((u, u + s)), np.zeros((u, u + s))
    values_g, values_c = jnp.zeros(pattern.num_values), jnp.zeros(pattern.num_values)
    for (model, batch, params, _), m in zip(batches, maps):
        volts = jnp.asarray(voltages[m.slots])
        compact = batch.evaluate(volts, compact=True)
        total = cj.add_to_system(compact, m.equation, m.resist, m.react,
                                 u, pattern.num_values, pattern.num_values)
        planned = cj.SystemAssembly(m.equation, m.resist, m.react, u, pattern.num_values,
                                    pattern.num_values)(compact)
        for got, want in zip(planned, total):
            np.testing.assert_allclose(np.asarray(got), np.asarray(want), rtol=1e-15, atol=0)
        i, q = i + np.asarray(total.currents), q + np.asarray(total.charges)
        values_g, values_c = values_g + total.conductances, values_c + total.capacitances
        # The reference: dense rows of every device, own rows and columns on unknowns or sources.
        dense = model.evaluate(volts, jnp.asarray(params))
        own = np.asarray(batch.node_mapping) == np.arange(model.num_nodes)
        for d, row in enumerate(m.slots):
            for a in np.flatnonzero(own[d] & (row < u)):
                i_dense[row[a]] += float(dense.currents[d, a])
                q_dense[row[a]] += float(dense.charges[d, a])
                for b in np.flatnonzero(own[d] & (row < u + s)):
                    G_dense[row[a], row[b]] += float(dense.conductances[d, a, b])
                    C_dense[row[a], row[b]] += float(dense.capacitances[d, a, b])
    for values, expected in ((values_g, G_dense), (values_c, C_dense)):
        values = np.asarray(values)
        got = np.zeros((u, u + s))
        got[pattern.rows, pattern.cols] = values[:pattern.nnz]
        got[:, u:] = values[pattern.nnz:].reshape(u, s)
        np.testing.assert_allclose(got, expected, rtol=1e-14, atol=0)
    np.testing.assert_allclose(i, i_dense, rtol=1e-14, atol=0)
    np.testing.assert_allclose(q, q_dense, rtol=1e-14, atol=0)
    assert np.abs(G_dense).max() > 0 and np.abs(C_dense).max() > 0
    assert np.abs(i_dense).max() > 0 and np.abs(q_dense).max() > 0


# (batch: 0 the resistors, 1 the collapse devices; terminal slots, node
# mapping or None for the batch's own, what the refusal says)
BAD_MAPS = [
    (0, [[0, 2], [1, G]], None, "terminal slot 1 of device 0 \\(2\\) names no unknown"),  # unknown 2 of 2
    (0, [[0, -3], [1, G]], None, "terminal slot 1 of device 0 \\(-3\\) names no unknown"),  # source 1 of 1
    (0, [[0, 1]], None, "terminal slots must be"),  # one device of two
    (0, [[0.7, G], [1.2, S0]], None, "terminal slot 0 of device 0 \\(0.7\\) is not an integer"),
    (1, [[0, 1], [1, 0]], [[0, 1, 2, 3], [0, 1, 2, -1]], "node mapping entry 3 of device 1 \\(-1\\) is none"),
    (1, [[0, 1], [1, 0]], [[0, 1, 2, 3], [0, 1, 99, 2]], "node mapping entry 2 of device 1 \\(99\\) is none"),
    # 2 merged into 3, itself merged into 0: no node keeps 2's row.
    (1, [[0, 1], [1, 0]], [[0, 1, 3, 0], [0, 1, 2, 3]], "node mapping entry 2 of device 0 \\(3\\) is none"),
    (1, [[0, 1], [1, 0]], [[0, 1, 2, 3], [0, 1, 2, 2.5]], "node mapping entry 3 of device 1 \\(2.5\\) is not an"),
]


@pytest.mark.parametrize("which, slots, mapping, message", BAD_MAPS,
                         ids=["unknown", "source", "devices", "float slot", "negative", "past ground", "chain",
                              "float mapping"])
def test_terminal_slots_and_node_mappings_are_checked(circuit, which, slots, mapping, message):
    _, _, batches = circuit
    model, batch, _, _ = batches[which]
    mapping = batch.node_mapping if mapping is None else np.asarray(mapping)
    with pytest.raises(ValueError, match=f"^{model.name}: {message}"):
        cj.stamping_maps([(model, mapping, slots)], 2, 1)


@pytest.mark.parametrize("size, count, low", [(7, 40, -2), (50, 30, 0), (3, 0, -1), (5, 12, 5)],
                         ids=["duplicates", "sparse slots", "no values", "all out of range"])
def test_planned_sums_match_scatter_adds(size, count, low):
    # Indices with repeats, dropped ones (-1, -2) and ones past the end.
    rng = np.random.default_rng(size + count)
    index = rng.integers(low, size + 2, count)
    values = rng.normal(size=count)
    expected = np.zeros(size)
    keep = (index >= 0) & (index < size)
    np.add.at(expected, index[keep], values[keep])
    compact = cj.CompactEvaluation(values[None], values[None], values[None], values[None],
                                   np.zeros((1, 0)), None, np.zeros(1, dtype=np.int32))
    assembly = cj.SystemAssembly(index[None], index[None], index[None], size, size, size)
    for got in jax.jit(assembly)(compact):
        np.testing.assert_allclose(np.asarray(got), expected, rtol=1e-14, atol=1e-15)
    # Mapped, every row's sums are one call; the derivatives, forward and
    # reverse, are the same sums and their transpose (a gather).
    currents = jax.jit(jax.vmap(lambda v: assembly(compact._replace(currents=v[None])).currents))
    np.testing.assert_allclose(currents(np.stack([values, -2 * values])), [expected, -2 * expected],
                               rtol=1e-14, atol=1e-15)
    _, tangent = jax.jvp(currents, (values[None],), (3 * values[None],))
    np.testing.assert_allclose(tangent[0], 3 * expected, rtol=1e-14, atol=1e-15)
    weights = np.arange(1.0, size + 1)
    cotangent = jax.grad(lambda v: currents(v)[0] @ weights)(values[None])
    np.testing.assert_array_equal(cotangent[0], np.where(keep, weights[np.clip(index, 0, size - 1)], 0.0))


# An index far past the end is dropped, not wrapped into a slot; a float
# index is refused rather than truncated into one.
@pytest.mark.parametrize("index", [[2**32 + 1, 1, 2**63 - 1], [-0.5, 1.0, 2.0]], ids=["past 2^32", "float"])
@pytest.mark.parametrize("planned", [False, True], ids=["add_to_system", "SystemAssembly"])
def test_system_indices_are_integers_and_far_ones_dropped(index, planned):
    index = np.asarray(index)[None]
    values = np.array([[1.0, 2.0, 4.0]])
    compact = cj.CompactEvaluation(values, values, values, values, np.zeros((1, 0)), None,
                                   np.zeros(1, dtype=np.int32))
    sums = (lambda: cj.SystemAssembly(index, index, index, 3, 3, 3)(compact)) if planned else \
        (lambda: cj.add_to_system(compact, index, index, index, 3, 3, 3))
    if index.dtype.kind == "f":
        with pytest.raises(ValueError, match="system indices must be integers, got float64"):
            sums()
        return
    for got in sums():
        np.testing.assert_array_equal(np.asarray(got), [0.0, 2.0, 0.0])

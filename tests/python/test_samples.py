"""Many samples of one circuit: SampleBatch (every sample's devices in one
batch, one call under jax.vmap) and LockstepLU (one pattern's matrices
factorised together with one pivot order)."""

import gc
import re
import subprocess
import sys

import numpy as np
import pytest

import jax
import jax.numpy as jnp

import corvel
import corvel.jax as cj
from conftest import FFI_ERRORS

SAMPLES, DEVICES = 3, 4


@pytest.fixture(scope="module")
def mosfets(model_path):
    """SAMPLES samples of DEVICES transistors, each with its own threshold and width."""
    model = cj.load(model_path("mosfet"), analysis="tran")
    rng = np.random.default_rng(5)
    params = np.full((SAMPLES * DEVICES, model.num_params), np.nan)
    params[:, model.param_index("vto")] = rng.uniform(0.3, 0.6, SAMPLES * DEVICES)
    params[:, model.param_index("w")] = rng.uniform(1e-6, 3e-6, SAMPLES * DEVICES)
    volts = rng.uniform(0.0, 1.5, (SAMPLES, DEVICES, model.num_nodes))
    return model, params, volts


def test_mapped_samples_are_one_call_equal_to_each_sample(mosfets):
    model, params, volts = mosfets
    with model.prepare(params) as batch:
        samples = cj.SampleBatch(batch, SAMPLES)
        assert (samples.num_samples, samples.devices_per_sample) == (SAMPLES, DEVICES)
        mapped = jax.jit(jax.vmap(lambda v: samples.evaluate(v, compact=True)))
        assert len(re.findall(r"custom_call @corvel_", mapped.lower(jnp.asarray(volts)).as_text())) == 1
        result = mapped(jnp.asarray(volts))
        for s in range(SAMPLES):
            rows = slice(s * DEVICES, (s + 1) * DEVICES)
            alone = model.evaluate(jnp.asarray(volts[s]), jnp.asarray(params[rows]), compact=True)
            for got, expected in zip(result[:5], alone[:5]):
                np.testing.assert_array_equal(np.asarray(got)[s], np.asarray(expected))
        # Unmapped: the first sample.
        first = samples.evaluate(jnp.asarray(volts[0]))
        np.testing.assert_array_equal(first.currents, model.evaluate(volts[0], params[:DEVICES]).currents)
        # Voltages the map does not reach: every sample's own devices at them.
        shared = jax.vmap(lambda _: samples.evaluate(jnp.asarray(volts[1])).currents)(jnp.arange(SAMPLES))
        for s in range(SAMPLES):
            np.testing.assert_array_equal(
                shared[s], model.evaluate(volts[1], params[s * DEVICES:(s + 1) * DEVICES]).currents)
        # A parameter's tangent through the map, against the per-device one.
        w = jnp.asarray(params[:, model.param_index("w")].reshape(SAMPLES, DEVICES))

        def currents(w):
            return jax.vmap(lambda v, w: samples.residual(v, differentiable={"w": w}).currents)(
                jnp.asarray(volts), w)

        # Tangents and weights that differ per sample and device: a tangent
        # landing on another sample's devices shows.
        rng = np.random.default_rng(8)
        step = jnp.asarray(rng.uniform(0.5, 2.0, w.shape) * 1e-7)
        weights = jnp.asarray(rng.normal(size=volts.shape))
        _, tangent = jax.jvp(currents, (w,), (step,))
        _, expected = jax.jvp(lambda w: batch.residual(jnp.asarray(volts.reshape(-1, model.num_nodes)),
                                                       differentiable={"w": w}).currents,
                              (w.ravel(),), (step.ravel(),))
        np.testing.assert_allclose(np.asarray(tangent).reshape(expected.shape), expected, rtol=1e-12)
        # Reverse mode too: each device's currents depend on its own width only.
        gradient = jax.grad(lambda w: jnp.sum(currents(w) * weights))(w)
        np.testing.assert_allclose(gradient * step, np.sum(np.asarray(tangent) * weights, axis=-1), rtol=1e-12)


def loss(batch, volts, width, weights):
    """A weighted sum of one sample's residual currents (they would sum to
    zero unweighted), with the evaluation taken at voltages held fixed."""
    currents = batch.residual(volts, differentiable={"w": width}).currents
    held = batch.evaluate(jax.lax.stop_gradient(volts)).currents
    return jnp.sum((currents + held) * weights)


DERIVATIVES = {
    "grad": lambda f, v, w, tv, tw: jax.grad(f, argnums=(0, 1))(v, w),
    "jacfwd": lambda f, v, w, tv, tw: jax.jacfwd(f, argnums=(0, 1))(v, w),
    "jvp": lambda f, v, w, tv, tw: jax.jvp(f, (v, w), (tv, tw)),
    "jvp in voltages": lambda f, v, w, tv, tw: jax.jvp(lambda v: f(v, jax.lax.stop_gradient(w)), (v,), (tv,)),
}


@pytest.mark.parametrize("derivative", DERIVATIVES)
def test_derivatives_mapped_over_samples_equal_each_sample_alone(mosfets, derivative):
    model, params, volts = mosfets
    take = DERIVATIVES[derivative]
    rng = np.random.default_rng(9)
    widths = params[:, model.param_index("w")].reshape(SAMPLES, DEVICES)
    weights = rng.normal(size=volts.shape)
    tangents = (rng.normal(size=volts.shape), rng.uniform(0.5, 2.0, widths.shape) * 1e-7)
    with model.prepare(params) as batch:
        samples = cj.SampleBatch(batch, SAMPLES)
        mapped = jax.block_until_ready(jax.jit(jax.vmap(
            lambda v, w, x, tv, tw: take(lambda v, w: loss(samples, v, w, x), v, w, tv, tw)))(
            volts, widths, weights, *tangents))
    for s in range(SAMPLES):
        with model.prepare(params[s * DEVICES:(s + 1) * DEVICES]) as alone:
            expected = take(lambda v, w: loss(alone, v, w, weights[s]), jnp.asarray(volts[s]),
                            jnp.asarray(widths[s]), tangents[0][s], tangents[1][s])
        for got, want in zip(jax.tree_util.tree_leaves(mapped), jax.tree_util.tree_leaves(expected)):
            np.testing.assert_allclose(np.asarray(got)[s], want, rtol=1e-10, atol=1e-16)


def test_sample_batch_refuses_what_does_not_fit(mosfets):
    model, params, volts = mosfets
    with model.prepare(params) as batch:
        with pytest.raises(cj.CorvelError, match="cannot be split into 5 equal samples"):
            cj.SampleBatch(batch, 5)
        with pytest.raises(cj.CorvelError, match="positive integer"):
            cj.SampleBatch(batch, 0)
        samples = cj.SampleBatch(batch, SAMPLES)
        with pytest.raises(cj.CorvelError, match="exactly 3 samples, not 2"):
            jax.vmap(samples.evaluate)(jnp.asarray(volts[:2]))
        with pytest.raises(cj.CorvelError, match=r"one sample's voltages must have shape \(4, "):
            samples.evaluate(jnp.asarray(volts[0, :3]))
        with pytest.raises(cj.CorvelError, match=r"evaluate\(\) is not differentiable"):
            jax.vmap(jax.grad(lambda v: jnp.sum(samples.evaluate(v).currents)))(jnp.asarray(volts))
    with model.prepare(params, shards=3) as batch:  # one sample per shard: fine; two shards per sample: not
        assert cj.SampleBatch(batch, 3).devices_per_sample == DEVICES
        with pytest.raises(cj.CorvelError, match="whole samples per shard"):
            cj.SampleBatch(model.prepare(params[:8], shards=4), 2)
        # Padded: samples of 4 devices in 3 handles hold at most 3 samples.
        with pytest.raises(cj.CorvelError, match="samples of 4 devices, at least 4 of them"):
            cj.SampleBatch(batch, 4, devices_per_sample=DEVICES)
        with pytest.raises(cj.CorvelError, match="samples of 3 devices"):
            cj.SampleBatch(batch, 3, devices_per_sample=3)
    with pytest.raises(cj.CorvelError, match=r"params must have shape \(samples, devices, "):
        cj.SampleBatch.prepare(model, params, shards=2)


@pytest.mark.parametrize("shards, on_mesh", [(SAMPLES, False), (SAMPLES, True), (2, False), (2, True)],
                         ids=["one device", "mesh", "padded", "padded on a mesh"])
def test_map_samples_takes_each_handle_in_turn_in_sample_order(mosfets, shards, on_mesh):
    model, params, volts = mosfets
    mesh = jax.sharding.Mesh(np.asarray(jax.devices()[:1]), ("s",)) if on_mesh else None
    per_sample = jnp.arange(SAMPLES, dtype=jnp.float64)

    def currents(part, volts, scale, offset):  # one handle's samples, under vmap
        return jax.vmap(lambda v, s: part.evaluate(v).currents * s + offset)(volts, scale)

    # Samples in handles that need not divide them (then the last handle is padded).
    handles = cj.SampleBatch.prepare(model, params.reshape(SAMPLES, DEVICES, -1), shards=shards)
    with model.prepare(params) as whole, handles.batch:
        expected = jax.vmap(lambda v: cj.SampleBatch(whole, SAMPLES).evaluate(v).currents)(jnp.asarray(volts))
        run = jax.jit(lambda b, v, s, o: cj.map_samples(currents, b, (v, s), (o,), mesh=mesh))
        got = run(handles, jnp.asarray(volts), per_sample, 0.5)
        np.testing.assert_array_equal(got, expected * per_sample[:, None, None] + 0.5)
        assert handles.num_samples == SAMPLES
        if on_mesh:  # mapped directly in a shard holding every handle, over exactly the samples
            spec = jax.sharding.PartitionSpec("s")
            direct = jax.jit(jax.shard_map(lambda b, v: jax.vmap(lambda v: b.evaluate(v).currents)(v), mesh=mesh,
                                           in_specs=(spec, spec), out_specs=spec))(handles, jnp.asarray(volts))
            np.testing.assert_array_equal(direct, expected)
        if on_mesh or shards != SAMPLES:
            return
        with model.prepare(params[:2 * DEVICES], shards=2) as two:
            with pytest.raises(cj.CorvelError, match="2 handles cannot be split over 3 devices"):
                cj.map_samples(currents, cj.SampleBatch(two, 2), (volts[:2], per_sample[:2]), (0.0,),
                               mesh=jax.sharding.Mesh(np.asarray(jax.devices()[:1] * 3), ("s",)))


@pytest.mark.parametrize("masks, same", [
    ([[0, 1], [0, 1]], True),    # every sample collapses the same pairs
    ([[0, 1], [0, 3]], False),   # the second sample's second device collapses one pair more
    ([[0, 1], [1, 0]], False),   # the same collapses, on other devices
])
def test_node_mapping_is_one_samples_and_refused_where_the_samples_differ(model_path, masks, same):
    model = cj.load(model_path("collapse"))
    params = model.params(4, mask=np.ravel(masks))
    with model.prepare(params) as batch:
        samples = cj.SampleBatch(batch, 2)
        if same:
            np.testing.assert_array_equal(samples.node_mapping, batch.node_mapping[:2])
        else:
            with pytest.raises(cj.CorvelError, match="collapse different nodes: their circuits differ"):
                samples.node_mapping


# Every mesh shape in one fresh interpreter of four CPU devices (the device
# count is fixed when JAX's backend starts): each shape's result against the
# samples mapped on one device.
MESHES = """
import sys
import numpy as np
import jax
jax.config.update("jax_num_cpu_devices", 4)
jax.config.update("jax_enable_x64", True)
import corvel.jax as cj
model = cj.load(sys.argv[1], analysis="tran")
samples, devices = 8, 2
rng = np.random.default_rng(4)
params = np.full((samples * devices, model.num_params), np.nan)
params[:, model.param_index("vto")] = rng.uniform(0.3, 0.6, samples * devices)
volts = rng.uniform(0.0, 1.5, (samples, devices, model.num_nodes))
def currents(part, volts):
    return jax.vmap(lambda v: part.evaluate(v).currents)(volts)
with model.prepare(params) as whole:
    expected = cj.map_samples(currents, cj.SampleBatch(whole, samples), (volts,))
for shape in [(2,), (1, 2), (2, 1), (2, 2)]:
    for kind in (jax.sharding.AxisType.Auto, jax.sharding.AxisType.Explicit):
        size = int(np.prod(shape))
        mesh = jax.make_mesh(shape, ("a", "b")[:len(shape)], devices=jax.devices()[:size],
                             axis_types=(kind,) * len(shape))
        with model.prepare(params, shards=2 * size) as batch:
            got = jax.jit(lambda b, v: cj.map_samples(currents, b, (v,), mesh=mesh))(cj.SampleBatch(batch, samples),
                                                                                      volts)
            assert np.array_equal(np.asarray(got), np.asarray(expected)), (shape, kind)
print("all meshes equal")
"""


def test_map_samples_splits_the_samples_over_every_axis_of_a_mesh(model_path):
    result = subprocess.run([sys.executable, "-c", MESHES, model_path("mosfet")],
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr[-3000:]
    assert "all meshes equal" in result.stdout


@pytest.mark.parametrize("samples, devices, per_handle, shards", [
    (64, 2, 64, 2), (1024, 2, 64, 16), (1000, 2, 64, 16), (14, 2, 64, 2), (7, 1, 2, 4), (1, 1, 64, 1),
    (96, 1, 64, 2), (65, 1, 64, 2), (67, 1, 64, 2), (64, 3, 64, 3), (2**31 - 1, 1, 64, 2**25),
])
def test_sample_shards_split_each_device_into_handles_of_at_most_per_handle(samples, devices, per_handle, shards):
    assert cj.sample_shards(samples, devices, per_handle) == shards
    with pytest.raises(cj.CorvelError, match="per_handle must be a positive integer"):
        cj.sample_shards(64, 2, 0)


def pattern(n, density, seed):
    """A random sparse pattern with its diagonal and a cycle (every row coupled)."""
    rng = np.random.default_rng(seed)
    s = (rng.random((n, n)) < density) | np.eye(n, dtype=bool)
    s[np.arange(n), np.roll(np.arange(n), 1)] = True
    return np.nonzero(s)


def dense(rows, cols, values, n):
    a = np.zeros((n, n), np.result_type(values))
    a[rows, cols] = values
    return a


@pytest.mark.parametrize("n, density, diagonal", [
    (1, 0.0, 1.0),
    (12, 0.2, 4.0),   # diagonally dominant: pivots on the diagonal
    (30, 0.1, 0.0),   # no diagonal to speak of: pivots off it
], ids=["one", "dominant", "off-diagonal"])
def test_lockstep_solves_match_dense_ones(n, density, diagonal):
    rows, cols = pattern(n, density, n)
    rng = np.random.default_rng(1)
    base = rng.normal(size=rows.size) + np.where(rows == cols, diagonal, 0.0)
    if diagonal == 0.0:
        base[rows == cols] = 0.0  # structurally present, numerically zero
    lu = cj.LockstepLU(rows, cols, n, base)
    values = base * (1 + 0.05 * rng.normal(size=(5, rows.size)))  # five matrices near the first
    rhs = rng.normal(size=(5, n))
    solved = jax.jit(jax.vmap(lu.solve))(values, rhs)
    for k in range(5):
        a = dense(rows, cols, values[k], n)
        np.testing.assert_allclose(solved[k], np.linalg.solve(a, rhs[k]), rtol=1e-9, atol=1e-12)
    # Derivatives with respect to the right-hand side: a solve, or a
    # transposed one (reverse mode), mapped too.
    a = dense(rows, cols, values[1], n)
    value, tangent = jax.jit(lambda b, t: jax.jvp(lambda b: lu.solve(values[1], b), (b,), (t,)))(rhs[1], jnp.ones(n))
    np.testing.assert_allclose(value, solved[1], rtol=1e-12, atol=1e-13 * np.abs(solved[1]).max())  # unmapped
    np.testing.assert_allclose(tangent, np.linalg.solve(a, np.ones(n)), rtol=1e-9, atol=1e-12)
    weights = jnp.arange(1.0, n + 1)
    grads = jax.jit(jax.vmap(jax.grad(lambda v, b: lu.solve(v, b) @ weights, argnums=1)))(values, rhs)
    for k in range(5):
        np.testing.assert_allclose(grads[k], np.linalg.solve(dense(rows, cols, values[k], n).T, weights),
                                   rtol=1e-9, atol=1e-12)
    # ... and with respect to the values, against JAX's dense solve: forward
    # (dx = -A^-1 dA x) and reverse mode (-(A^-T w)_i x_j at entry (i, j)).
    def dense_solve(v, b):
        return jnp.linalg.solve(jnp.zeros((n, n)).at[rows, cols].add(v), b)

    def derivatives(solver):
        _, along = jax.jit(lambda v: jax.jvp(lambda v: solver(v, rhs[2]), (v,), (direction,)))(values[2])
        return along, *jax.jit(jax.vmap(jax.grad(lambda v, b: solver(v, b) @ weights, argnums=(0, 1))))(values, rhs)

    direction = rng.normal(size=rows.size)
    for got, expected in zip(derivatives(lu.solve), derivatives(dense_solve)):
        np.testing.assert_allclose(got, expected, rtol=1e-8, atol=1e-11 * np.abs(expected).max())


def test_lockstep_plan_lives_as_long_as_a_program_names_it():
    """A plan no solve named goes with its LockstepLU; one a program names
    stays: a LockstepLU built inside a jitted function, and one replaced by
    a new one (a circuit keeping new pivots) under a compiled program."""
    rows, cols = np.array([0, 1, 1]), np.array([0, 0, 1])
    values, rhs = jnp.array([2.0, 1.0, 4.0]), jnp.array([2.0, 9.0])  # x = (1, 2)
    unused = cj.LockstepLU(rows, cols, 2, values)
    plan = unused._plan
    assert corvel.lockstep_num_entries(plan) == 3
    with pytest.raises(cj.CorvelError, match="one matrix's values"):
        unused.solve(jnp.ones(4), jnp.ones(2))
    del unused
    gc.collect()
    assert corvel.lockstep_num_entries(plan) == 0

    built_inside = jax.jit(lambda v, b: cj.LockstepLU(rows, cols, 2, np.asarray([2.0, 1.0, 4.0])).solve(v, b))
    for _ in range(2):
        gc.collect()
        np.testing.assert_allclose(built_inside(values, rhs), [1.0, 2.0])

    class Solver:  # as a circuit keeps its LockstepLU, replaced on new pivots
        def keep_pivots(self, v):
            self.lu = cj.LockstepLU(rows, cols, 2, v)

    solver = Solver()
    solver.keep_pivots(values)
    solve = jax.jit(lambda v, b: solver.lu.solve(v, b)).lower(values, rhs).compile()
    old = solver.lu
    solver.keep_pivots(2 * values)
    gc.collect()
    np.testing.assert_allclose(solve(values, rhs), [1.0, 2.0])
    # Freed on purpose: the plan goes at once, the program naming it is
    # refused cleanly, the object refuses further solves.
    plan = old._plan
    old.free()
    old.free()
    assert corvel.lockstep_num_entries(plan) == 0
    with pytest.raises(FFI_ERRORS, match="unknown or freed"):
        solve(values, rhs)
    with pytest.raises(cj.CorvelError, match="was freed"):
        old.solve(values, rhs)


def test_lockstep_refuses_a_singular_matrix_and_a_bad_pattern():
    rows, cols = np.array([0, 1, 1]), np.array([0, 0, 1])
    with pytest.raises(cj.CorvelError, match="singular at pivot step 1"):
        cj.LockstepLU(rows, cols, 2, np.array([1.0, 2.0, 0.0]))
    with pytest.raises(cj.CorvelError, match="2 x 2 matrix"):
        cj.LockstepLU(np.array([0, 2]), np.array([0, 1]), 2, np.ones(2))
    with pytest.raises(cj.CorvelError, match="one length"):
        cj.LockstepLU(rows, cols, 2, np.ones(2))


def test_lockstep_solves_complex_systems_as_an_ac_analysis_does():
    """G + jwC over frequencies, mapped: complex arithmetic with the real
    pivot order, against a dense solve; a tangent, and a cotangent (a
    transposed complex solve), against JAX's dense solve."""
    n = 12
    rows, cols = pattern(n, 0.2, 3)
    rng = np.random.default_rng(2)
    g = rng.normal(size=rows.size) + np.where(rows == cols, 4.0, 0.0)
    c = rng.uniform(0.5, 1.5, rows.size) * np.where(rows == cols, 1.0, -0.2)
    lu = cj.LockstepLU(rows, cols, n, g)
    omegas = np.array([0.0, 0.3, 3.0, 300.0])
    rhs = rng.normal(size=n) + 1j * rng.normal(size=n)
    solved = jax.jit(jax.vmap(lambda w: lu.solve(g + 1j * w * c, rhs)))(omegas)
    assert solved.dtype == jnp.complex128
    for k, w in enumerate(omegas):
        expected = np.linalg.solve(dense(rows, cols, g + 1j * w * c, n), rhs)
        np.testing.assert_allclose(solved[k], expected, rtol=1e-10, atol=1e-13 * np.abs(expected).max())
    # A complex right-hand side with real values; a pivot order chosen on a
    # complex representative matrix.
    np.testing.assert_allclose(lu.solve(g, rhs), np.linalg.solve(dense(rows, cols, g, n), rhs), rtol=1e-10)
    high = g + 1j * omegas[3] * c
    np.testing.assert_allclose(cj.LockstepLU(rows, cols, n, high).solve(high, rhs),
                               np.linalg.solve(dense(rows, cols, high, n), rhs), rtol=1e-10)

    def dense_solve(v, b):
        return jnp.linalg.solve(jnp.zeros((n, n), v.dtype).at[rows, cols].add(v), b)

    weights = jnp.arange(1.0, n + 1)
    direction = rng.normal(size=rows.size) + 1j * rng.normal(size=rows.size)

    def derivatives(solver):
        values = g + 1j * omegas[2] * c
        _, along = jax.jvp(lambda v: solver(v, rhs), (values,), (direction,))
        by_rhs = jax.vmap(jax.grad(lambda w, b: jnp.real(solver(g + 1j * w * c, b) @ weights), argnums=1))(
            omegas, jnp.broadcast_to(rhs.real, (4, n)))
        return along, by_rhs

    for got, expected in zip(derivatives(lu.solve), derivatives(dense_solve)):
        np.testing.assert_allclose(got, expected, rtol=1e-9, atol=1e-12 * np.abs(expected).max())


@pytest.mark.parametrize("change, message", [
    (dict(values=[1.0, np.nan, 1.0]), "representative values must be finite"),
    (dict(values=[1.0, np.inf, 1.0]), "representative values must be finite"),
    (dict(threshold=1.5), r"threshold must lie in \(0, 1\], got 1.5"),
    (dict(threshold=np.nan), r"threshold must lie in \(0, 1\], got nan"),
    (dict(threshold=0.0), r"threshold must lie in \(0, 1\], got 0.0"),
    (dict(size=-1), "size must be non-negative, got -1"),
    (dict(size=2.5), "size must be an integer"),
    (dict(rows=[0.0, 0.9, 1.0]), "rows must hold whole-number indices, got 0.9 at entry 1"),
    (dict(cols=np.array(["0", "0", "1"])), "cols must hold integer indices"),
    (dict(size=10**7), "row 3 of the pattern is empty: the matrix is structurally singular"),
    (dict(rows=[0, 0, 1]), "row 2 of the pattern is empty"),
    (dict(cols=[0, 0, 2]), "column 1 of the pattern is empty"),
], ids=["nan", "inf", "threshold-above-one", "threshold-nan", "threshold-zero", "negative-size",
        "fractional-size", "fractional-index", "text-index", "huge-and-sparse", "empty-row", "empty-column"])
def test_lockstep_refuses_bad_arguments_up_front_naming_them(change, message):
    arguments = dict(rows=[0, 1, 2], cols=[0, 1, 2], size=3, values=[1.0, 2.0, 3.0], threshold=0.1)
    arguments.update(change)
    threshold = arguments.pop("threshold")
    with pytest.raises(cj.CorvelError, match=message):
        cj.LockstepLU(**arguments, threshold=threshold)
    # Whole-valued float indices are indices.
    assert cj.LockstepLU([0.0, 1.0, 2.0], [0, 1, 2], 3, [1.0, 2.0, 3.0]).num_entries == 3


def test_lockstep_pivots_by_threshold_and_by_sparsity():
    """Column 0 is the sparsest, its entry in the short row 0 is 1e-12: the
    threshold sends the pivot to row 1, and the solution stays accurate. An
    arrow whose hub is unknown 0 is eliminated hub last: no fill at all."""
    rng = np.random.default_rng(4)
    a = np.zeros((6, 6))
    a[0, :3] = [1e-12, 1.0, 1.0]
    a[1:, 1:] = rng.uniform(-1.0, 1.0, (5, 5)) + 5.0 * np.eye(5)
    a[1, 0] = 1.0
    rows, cols = np.nonzero(a)
    lu = cj.LockstepLU(rows, cols, 6, a[rows, cols])
    b = rng.normal(size=6)
    expected = np.linalg.solve(a, b)
    x = np.asarray(lu.solve(a[rows, cols], b))
    assert np.linalg.norm(x - expected) <= 1e-13 * np.linalg.norm(expected)
    assert lu.perm_r[list(lu.perm_c).index(0)] == 1  # column 0's pivot is in row 1

    n = 40
    arrow = np.zeros((n, n), dtype=bool)
    arrow[0, :] = arrow[:, 0] = True
    arrow[np.arange(n), np.arange(n)] = True
    rows, cols = np.nonzero(arrow)
    values = np.where(rows == cols, 4.0, 1.0)
    values[(rows == 0) & (cols == 0)] = float(n)
    assert rows.size == 118
    assert cj.LockstepLU(rows, cols, n, values).num_entries == 118  # natural order: 1,600


@pytest.mark.parametrize("values_shape, rhs_shape, dtypes, message", [
    ((2, 3), (3, 2), (np.float64, np.float64), "with the same leading axes expected"),
    ((3,), (1, 2), (np.float64, np.float64), "with the same leading axes expected"),
    ((2, 4), (2, 2), (np.float64, np.float64), r"values \(\.\.\., 3\)"),
    ((2, 3), (2, 2), (np.float64, np.complex128), "float64 or all complex128"),
], ids=["leading-axes", "rank", "nnz", "mixed-types"])
def test_lockstep_handler_refuses_buffers_that_do_not_fit_the_plan(values_shape, rhs_shape, dtypes, message):
    """A direct custom call, past LockstepLU.solve's own checks."""
    lu = cj.LockstepLU(np.array([0, 1, 1]), np.array([0, 0, 1]), 2, np.array([2.0, 1.0, 4.0]))
    call = jax.ffi.ffi_call("corvel_lockstep_solve", jax.ShapeDtypeStruct(rhs_shape, dtypes[1]))
    values, rhs = np.ones(values_shape, dtypes[0]), np.ones(rhs_shape, dtypes[1])
    with pytest.raises(Exception, match=message):
        jax.block_until_ready(jax.jit(lambda v, b: call(v, b, plan=np.uint64(lu._plan), transposed=False))(
            values, rhs))

"""Libraries of every OSDI revision from Python: the version read from the
library, a model picked by name, the texts of parameter and operating-point
variable records, and (when the file is there) a real OSDI 0.3 transistor
library."""
import os
import sys

import numpy as np
import pytest

import corvel
from conftest import REPO_ROOT, reference_eval

sys.path.insert(0, str(REPO_ROOT / "examples"))
from shared_models import shared_model  # noqa: E402

PSP = str(shared_model("psp103_nqs.osdi"))


@pytest.mark.parametrize("library, version", [("revisions_03", 3), ("revisions_04_256", 4),
                                              ("revisions_04_352", 4), ("resistor", 4)])
def test_version_none_reads_it_from_the_library(model_path, library, version):
    meta = corvel.load_osdi_library(model_path(library), version=None)
    assert meta.success, corvel.get_last_error()
    assert meta.osdi_version == version


def test_the_default_stays_version_4(model_path):
    meta = corvel.load_osdi_library(model_path("revisions_03"))
    assert not meta.success
    assert corvel.get_last_error() == "OSDI: library is version 0.3, but version 4 was requested"
    assert corvel.load_osdi_library(model_path("revisions_03"), version=3).success


def test_a_stated_zero_is_no_version(model_path):
    for model in (None, "varactor"):
        assert not corvel.load_osdi_library(model_path("revisions_04_352"), version=0,
                                            model=model).success
        assert corvel.get_last_error() == "OSDI: unknown version 0"


@pytest.mark.parametrize("version", [None, 3])
def test_model_picks_a_descriptor_by_name(model_path, version):
    meta = corvel.load_osdi_library(model_path("revisions_03"), version=version, model="conductance")
    assert meta.success, corvel.get_last_error()
    assert corvel.get_model_name(meta.model_id) == "conductance"
    assert corvel.get_node_names(meta.model_id) == ["p", "n"]
    assert not corvel.load_osdi_library(model_path("revisions_03"), version=version,
                                        model="mosfet").success
    assert corvel.get_last_error() == (
        "OSDI: library has no model named 'mosfet'; it has 'varactor', 'conductance'")


def test_record_texts(model_path):
    m = corvel.load_osdi_library(model_path("revisions_04_256"), version=None).model_id
    names = corvel.get_param_names(m)
    assert names == ["r", "k", "c", "q2", "m"]
    assert [corvel.get_param_aliases(m, i) for i in range(5)] == [["res", "resistance"], [], ["cap"], [], []]
    assert [corvel.get_param_units(m, i) for i in range(5)] == ["Ohm", "A/V^3", "F", "C/V^2", ""]
    assert corvel.get_param_description(m, 2) == "capacitance from b to c"
    assert corvel.get_param_description(m, 3) == ""
    assert corvel.get_param_aliases(m, 5) == [] and corvel.get_param_units(m, 5) == ""
    assert corvel.get_opvar_names(m) == ["i", "g", "q"]
    assert corvel.get_opvar_units(m) == ["A", "S", "C"]
    assert corvel.get_opvar_descriptions(m) == ["current from a to b", "small-signal conductance",
                                                "charge from b to c"]
    # An unknown model has none of them.
    assert corvel.get_opvar_names(0) == [] and corvel.get_param_aliases(0, 0) == []


# ---------------------------------------------------------------------------
# The real library, when this machine has it

needs_psp = pytest.mark.skipif(not os.path.exists(PSP), reason="the real OSDI 0.3 library is not here")


def psp_params(meta, **values):
    names = corvel.get_param_names(meta.model_id)
    row = np.full(meta.num_params, np.nan)
    for name, value in values.items():
        row[names.index(name)] = value
    return row


@needs_psp
def test_psp_loads_as_0_3():
    meta = corvel.load_osdi_library(PSP, version=None, temperature=300.15)
    assert meta.success, corvel.get_last_error()
    assert (meta.osdi_version, meta.num_pins, meta.num_nodes, meta.num_params) == (3, 4, 47, 805)
    assert corvel.get_node_names(meta.model_id)[:4] == ["D", "G", "S", "B"]
    assert len(corvel.get_opvar_names(meta.model_id)) == 222
    assert not corvel.load_osdi_library(PSP).success
    assert corvel.get_last_error() == "OSDI: library is version 0.3, but version 4 was requested"


@needs_psp
def test_psp_drain_current_over_a_sweep_of_both_types(core):
    """n-type and p-type devices over gate and drain voltages: currents flow
    the right way, grow with the gate voltage, satisfy Kirchhoff's current law,
    and the plausibility point draws about 0.70 mA."""
    meta = corvel.load_osdi_library(PSP, version=None, temperature=300.15, analysis=2)
    n = meta.num_nodes
    sweep = [(vg, vd) for vg in (0.0, 0.4, 0.7, 1.0, 1.2) for vd in (0.05, 0.5, 1.0)]
    for device_type in (1, -1):
        rows = len(sweep)
        voltages = np.zeros((rows, n))
        for r, (vg, vd) in enumerate(sweep):
            voltages[r, 0], voltages[r, 1] = device_type * vd, device_type * vg
        params = np.tile(psp_params(meta, W=1e-6, L=1e-7, TYPE=device_type), (rows, 1))
        currents, conductances, charges, capacitances, _ = reference_eval(
            core, meta.model_id, voltages, params, np.zeros((rows, 0)))
        drain = currents[:, 0] * device_type
        assert np.all(np.isfinite(currents)) and np.all(np.isfinite(conductances))
        assert np.all(drain > 0)
        np.testing.assert_allclose(currents[:, :4].sum(axis=1), 0.0, atol=1e-12)
        by_gate = drain.reshape(5, 3)
        assert np.all(np.diff(by_gate, axis=0) > 0)
        assert np.any(capacitances != 0)
        if device_type == 1:
            assert by_gate[3, 2] == pytest.approx(0.70e-3, rel=0.05)


def test_opvar_handlers_through_jax(model_path):
    """Operating-point values of the varactor through both XLA targets,
    with the eval status; an unknown id is refused."""
    import jax
    import jax.numpy as jnp
    jax.config.update("jax_enable_x64", True)
    jax.ffi.register_ffi_target("corvel_test_opvar", corvel.batched_osdi_opvar_eval(), platform="cpu")
    jax.ffi.register_ffi_target("corvel_test_opvar_handle", corvel.batched_osdi_opvar_eval_handle(),
                                platform="cpu")
    meta = corvel.load_osdi_library(model_path("revisions_03"), version=None)
    d, n, k = 2, 3, 2
    f64 = jnp.float64
    shapes = (jax.ShapeDtypeStruct((d, n), f64), jax.ShapeDtypeStruct((d, n, n), f64),
              jax.ShapeDtypeStruct((d, n), f64), jax.ShapeDtypeStruct((d, n, n), f64),
              jax.ShapeDtypeStruct((d, 0), f64), jax.ShapeDtypeStruct((d, k), f64),
              jax.ShapeDtypeStruct((d,), jnp.uint32))
    voltages = jnp.array([[0.5, 0.1, -0.2], [20.0, 0.0, 0.0]])
    params = jnp.full((d, meta.num_params), jnp.nan)
    ids = jnp.array([0, 2], dtype=jnp.uint32)
    model_id = jnp.array([meta.model_id], dtype=jnp.uint32)
    out = jax.ffi.ffi_call("corvel_test_opvar", shapes)(model_id, ids, voltages, params, jnp.zeros((d, 0)))
    opvars, status = np.asarray(out[5]), np.asarray(out[6])
    i0 = 0.4 / 1000 + 1e-3 * 0.4 ** 3
    np.testing.assert_allclose(opvars, [[i0, 1e-12 * 0.3], [20 / 1000 + 1e-3 * 8000, 0.0]], rtol=1e-15)
    assert status.tolist() == [0, 1]

    host = np.ascontiguousarray(params)
    handle = corvel.osdi_setup_batch(meta.model_id, d, meta.num_params, host.ctypes.data)
    try:
        handle_id = jnp.array([handle], dtype=jnp.uint64)
        again = jax.ffi.ffi_call("corvel_test_opvar_handle", shapes)(handle_id, ids, voltages, jnp.zeros((d, 0)))
        np.testing.assert_array_equal(np.asarray(again[5]), opvars)
        np.testing.assert_array_equal(np.asarray(again[1]), np.asarray(out[1]))
        with pytest.raises(Exception, match="opvar id 3 out of range: the model has 3"):
            jax.ffi.ffi_call("corvel_test_opvar_handle", shapes)(
                handle_id, jnp.array([0, 3], dtype=jnp.uint32), voltages, jnp.zeros((d, 0)))
    finally:
        corvel.osdi_free_handle(handle)


@needs_psp
def test_opvars_through_evaluate(model_path):
    """Model.evaluate(opvars=...) and Batch.evaluate give the opvar target's
    values by name, beside the dense results of the plain evaluation, under
    jit and vmap alike; names are checked, and only the dense evaluation
    without limiting takes them."""
    import jax
    import jax.numpy as jnp
    import corvel.jax as cj
    jax.config.update("jax_enable_x64", True)
    model = cj.load(model_path("revisions_03"))
    assert model.opvar_names == ("i", "g", "q")
    voltages = jnp.array([[0.5, 0.1, -0.2], [20.0, 0.0, 0.0]])
    params = model.params(2)
    out = model.evaluate(voltages, params, opvars=["i", "Q"])  # a name ignoring case
    assert isinstance(out, cj.OperatingPointEvaluation)
    i0 = 0.4 / 1000 + 1e-3 * 0.4 ** 3
    np.testing.assert_allclose(np.asarray(out.opvars), [[i0, 1e-12 * 0.3], [20 / 1000 + 1e-3 * 8000, 0.0]],
                               rtol=1e-15)
    assert np.asarray(out.status).tolist() == [0, 1] and out.status.dtype == jnp.uint32
    plain = model.evaluate(voltages, params)
    for field in plain._fields:
        np.testing.assert_array_equal(np.asarray(getattr(out, field)), np.asarray(getattr(plain, field)))
    jitted = jax.jit(jax.vmap(lambda v: model.evaluate(v, params, opvars=("g",)).opvars))(
        jnp.stack([voltages, voltages]))
    assert jitted.shape == (2, 2, 1)
    np.testing.assert_array_equal(np.asarray(jitted[1]),
                                  np.asarray(model.evaluate(voltages, params, opvars=["g"]).opvars))
    batch = model.prepare(params)
    try:
        np.testing.assert_array_equal(np.asarray(batch.evaluate(voltages, opvars=["i", "q"]).opvars),
                                      np.asarray(out.opvars))
    finally:
        batch.free()
    for opvars, error, match in [(["x"], KeyError, "no operating-point variable 'x'"),
                                 ("i", cj.CorvelError, "sequence of names")]:
        with pytest.raises(error, match=match):
            model.evaluate(voltages, params, opvars=opvars)
    for options in [{"compact": True}, {"limiting": "on"}]:
        with pytest.raises(cj.CorvelError, match="dense evaluation without limiting"):
            model.evaluate(voltages, params, opvars=["i"], **options)


def test_psp_operating_point_variables():
    """The real library's drain current and transconductance as operating-point
    variables agree with its residual and Jacobian."""
    import jax
    import jax.numpy as jnp
    jax.config.update("jax_enable_x64", True)
    jax.ffi.register_ffi_target("corvel_test_opvar", corvel.batched_osdi_opvar_eval(), platform="cpu")
    meta = corvel.load_osdi_library(PSP, version=None, temperature=300.15)
    names = corvel.get_opvar_names(meta.model_id)
    ids = jnp.array([names.index("ids"), names.index("gm")], dtype=jnp.uint32)
    n = meta.num_nodes
    voltages = np.zeros((1, n))
    voltages[0, :2] = 1.0
    params = psp_params(meta, W=1e-6, L=1e-7, TYPE=1)[None, :]
    f64 = jnp.float64
    shapes = (jax.ShapeDtypeStruct((1, n), f64), jax.ShapeDtypeStruct((1, n, n), f64),
              jax.ShapeDtypeStruct((1, n), f64), jax.ShapeDtypeStruct((1, n, n), f64),
              jax.ShapeDtypeStruct((1, 0), f64), jax.ShapeDtypeStruct((1, 2), f64),
              jax.ShapeDtypeStruct((1,), jnp.uint32))
    out = jax.ffi.ffi_call("corvel_test_opvar", shapes)(
        jnp.array([meta.model_id], dtype=jnp.uint32), ids, jnp.asarray(voltages), jnp.asarray(params),
        jnp.zeros((1, 0)))
    ids_value, gm = np.asarray(out[5])[0]
    assert ids_value == pytest.approx(0.70e-3, rel=0.05)
    assert ids_value == pytest.approx(float(out[0][0, 0]), rel=1e-3)
    assert gm == pytest.approx(float(out[1][0, 0, 1]), rel=1e-2)

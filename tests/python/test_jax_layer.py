"""The JAX layer corvel.jax through real JAX: loading, named parameters,
evaluation and residuals against the raw core, custom-call counts under
jit / vmap / differentiation, derivatives against finite differences, the
refusal errors and batch lifetime."""

import gc
import importlib
import pkgutil
import re
import shutil
import subprocess
import sys
import threading
import types

import numpy as np
import pytest

import jax
import jax.numpy as jnp

import corvel
import corvel.jax as cj
from conftest import FFI_ERRORS, REPO_ROOT, reference_eval, reference_eval_handle


def custom_calls(function, *args) -> list:
    """Targets of the custom calls in the lowered program, in order."""
    return re.findall(r"custom_call @(corvel_\w+)", jax.jit(function).lower(*args).as_text())


def compiled_calls(function, *args) -> int:
    text = jax.jit(function).lower(*args).compile().as_text()
    return len(re.findall(r'custom_call_target="corvel_', text))


@pytest.fixture(scope="module")
def diode(model_path):
    # A series resistance keeps the internal node apart, so every node's
    # voltage matters; transient analysis makes the charges count too.
    return cj.load(model_path("diode"), analysis="tran")


@pytest.fixture(scope="module")
def devices(diode):
    rng = np.random.default_rng(7)
    count = 6
    params = diode.params(count, rs=np.linspace(5.0, 20.0, count), AREA=rng.uniform(0.5, 2.0, count),
                          n=1.3)
    anode = rng.uniform(0.4, 0.8, count)
    voltages = np.column_stack([anode, rng.uniform(-0.05, 0.05, count), anode - rng.uniform(0, 0.05, count)])
    return voltages, params


# --------------------------------------------------------------------------
# Package, loading, registration


def test_package_keeps_the_module_and_adds_the_layer():
    assert corvel.ModelMetadata is not None and callable(corvel.load_osdi_library)
    assert cj.library_path() == corvel.__file__
    import ctypes
    assert hasattr(ctypes.CDLL(cj.library_path()), "get_node_name_ffi")


def test_all_lists_every_public_name_of_the_package():
    exported = {name for name, value in vars(cj).items()
                if not name.startswith("_") and not isinstance(value, types.ModuleType)}
    # ArrayLike, the signatures' annotation alias, is importable but not starred.
    assert len(set(cj.__all__)) == len(cj.__all__) and set(cj.__all__) == exported - {"ArrayLike"}
    starred = {}
    exec("from corvel.jax import *", starred)
    assert set(starred) - {"__builtins__"} == set(cj.__all__)
    # Every public class and function of the layer's modules is exported.
    for module in pkgutil.iter_modules(cj.__path__):
        layer = importlib.import_module(f"corvel.jax.{module.name}")
        defined = {name for name, value in vars(layer).items()
                   if not name.startswith("_") and getattr(value, "__module__", None) == layer.__name__}
        assert defined <= set(cj.__all__), module.name


def test_load_gives_the_model_description(model_path):
    model = cj.load(model_path("diode"), temperature=310.0, analysis=0, simparams={"gmin": 1e-12})
    assert (model.name, model.nodes, model.terminals) == ("diode", ("a", "c", "ai"), ("a", "c"))
    assert model.param_names == ("is", "n", "rs", "cj0", "area")
    assert (model.num_nodes, model.num_terminals, model.num_params, model.num_states) == (3, 2, 5, 0)
    assert (model.temperature, model.analysis) == (310.0, "dc")
    with pytest.raises(AttributeError):
        model.num_nodes = 4


@pytest.mark.parametrize("analysis, code", [("dc", 0), ("AC", 1), ("tran", 2), (2, 2)])
def test_load_settings_reach_the_model(model_path, analysis, code):
    model = cj.load(model_path("probe"), analysis=analysis, temperature=320.0, simparams={"gmin": 1e-9})
    report = np.asarray(model.evaluate(np.zeros((1, 10)), model.params(1)).currents[0])
    assert int(report[0]) & ~0xF == {0: 0x8800, 1: 0x9000, 2: 0x2000}[code]
    assert (report[1], report[2], report[3]) == (320.0, 1e-9, 1)


@pytest.mark.parametrize("kwargs", [{"analysis": "transient"}, {"analysis": 3}])
def test_bad_analysis_is_refused(model_path, kwargs):
    with pytest.raises(ValueError, match="analysis must be one of"):
        cj.load(model_path("diode"), **kwargs)


@pytest.mark.parametrize("name, kwargs", [("bad_no_eval", {}), ("resistor", {"temperature": -1.0}),
                                          ("resistor", {"version": 7}), ("no_such_library", {})])
def test_failed_load_raises_the_core_message(model_dir, name, kwargs):
    with pytest.raises(cj.LoadError) as caught:
        cj.load(str(model_dir / f"lib{name}.so"), **kwargs)
    assert caught.value.message == corvel.get_last_error() != ""
    assert str(caught.value) == caught.value.message
    assert isinstance(caught.value, cj.CorvelError)


def test_a_library_named_without_a_slash_is_the_one_in_the_current_folder(model_dir, tmp_path,
                                                                          monkeypatch):
    shutil.copyfile(model_dir / "libdiode.so", tmp_path / "mydiode.osdi")
    monkeypatch.chdir(tmp_path)
    model = cj.load("mydiode.osdi")
    assert (model.name, model.path) == ("diode", "mydiode.osdi")


def test_registration_is_once_and_thread_safe(monkeypatch):
    registered = []
    monkeypatch.setattr(cj._registration, "_registered", False)
    original = jax.ffi.register_ffi_target
    monkeypatch.setattr(jax.ffi, "register_ffi_target",
                        lambda name, *a, **k: (registered.append(name), original(name, *a, **k)))
    threads = [threading.Thread(target=cj.register_targets) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(registered) == sorted(cj.TARGETS.values())


# Every handler of the extension, by the layer's short name, from the extension's own table.
HANDLERS = [target.name.removeprefix("batched_osdi_") for target in corvel.eval_targets()]


def test_every_handler_is_registered_and_called_with_the_results_its_table_gives(model_path):
    # Every handler of the extension is a target "corvel_" + its short name,
    # and the results a call asks for are built from the handler's table row:
    # a handler refuses results of another count, shape or type.
    assert cj.TARGETS == {short: f"corvel_{short}" for short in HANDLERS}
    model = cj.load(model_path("many_params"))  # I = g (V(a) - V(b)); opvars g, i, v
    params = model.params(3, mr0=[1.0, 2.0, 3.0])
    operands = {"model_id": np.array([model.model_id], dtype=np.uint32),
                "voltages": np.array([[1.0, 0.0], [0.5, 0.2], [-0.3, 0.1]]), "params": params,
                "old_state": np.zeros((3, model.num_states)), "opvar_ids": np.array([2, 1], dtype=np.uint32),
                "sens_param_ids": np.array([0], dtype=np.uint32),  # mr0, a real parameter
                "frequencies": np.array([1.0, 10.0])}
    currents = np.asarray(model.evaluate(operands["voltages"], params).currents)
    with model.prepare(params) as batch:
        operands["handle_ids"] = batch._ids
        for short in HANDLERS:
            target = cj._targets._TABLE[short]
            call = jax.jit(lambda *args: cj._calls._ffi(short, model._extents, *args))
            outputs = call(*[operands[name] for name in target.operands])
            assert len(outputs) == len(target.results)
            if short.startswith("noise"):  # densities only; this model has no noise sources
                assert outputs[0].shape == (3, 2, 0)
                continue
            np.testing.assert_array_equal(outputs[0], currents, err_msg=short)
            if short.startswith("opvar"):  # ..., opvars, status
                v = operands["voltages"]
                np.testing.assert_array_equal(outputs[-2], np.column_stack([v[:, 0] - v[:, 1], currents[:, 0]]))


def test_import_and_load_start_no_backend(model_path):
    # The CPU device count can still be chosen after importing and loading.
    code = (f"import jax; jax.config.update('jax_enable_x64', True); import corvel.jax as cj; "
            f"m = cj.load({model_path('diode')!r}); jax.config.update('jax_num_cpu_devices', 3); "
            f"import numpy as np; m.evaluate(np.zeros((2, 3)), m.params(2)); print(len(jax.devices()))")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "3"


def test_64_bit_mode_off_is_a_clear_error(diode):
    jax.config.update("jax_enable_x64", False)
    try:
        for call in (lambda: diode.evaluate(np.zeros((1, 3)), diode.params(1)),
                     lambda: diode.residual(np.zeros((1, 3)), diode.params(1))):
            with pytest.raises(cj.CorvelError, match=r'jax\.config\.update\("jax_enable_x64", True\)'):
                call()
    finally:
        jax.config.update("jax_enable_x64", True)


# --------------------------------------------------------------------------
# Named parameters


def test_params_builds_rows_by_name(diode):
    rows = diode.params(3, rs=10.0, AREA=[1.0, 2.0, 3.0])
    expected = np.full((3, 5), np.nan)
    expected[:, 2] = 10.0
    expected[:, 4] = [1.0, 2.0, 3.0]
    np.testing.assert_array_equal(rows, expected)
    np.testing.assert_array_equal(diode.params({"rs": 10.0, "area": [1.0, 2.0, 3.0]}, 3), expected)
    np.testing.assert_array_equal(diode.params({"Area": np.array([1.0, 2.0, 3.0])}, rs=10.0), expected)
    assert diode.params().shape == (1, 5) and np.isnan(diode.params()).all()
    traced = jax.jit(lambda area: diode.params(3, area=area))(jnp.arange(3.0))
    np.testing.assert_array_equal(traced[:, 4], [0.0, 1.0, 2.0])


@pytest.mark.parametrize("call, error, text", [
    (lambda m: m.params(2, aera=1.0), KeyError, "has no parameter 'aera'; did you mean 'area'"),
    (lambda m: m.params(2, zzz=1.0), KeyError, "has no parameter 'zzz'"),
    (lambda m: m.params(2, area=[1.0, 2.0, 3.0]), cj.CorvelError, "scalar or have length 2"),
    (lambda m: m.params(area=[1.0, 2.0], rs=[1.0, 2.0, 3.0]), cj.CorvelError, "different lengths"),
])
def test_params_refusals(diode, call, error, text):
    with pytest.raises(error, match=re.escape(text)):
        call(diode)


# Arguments the layer once coerced quietly: each is refused, naming what is wrong.
ARGUMENT_REFUSALS = {
    "two names for one parameter": (lambda m, p, path: m.params(2, area=1.0, AREA=2.0), KeyError,
                                    "'area' and 'AREA' both name parameter 'area'"),
    "a name given in the mapping and as keyword": (
        lambda m, p, path: m.params({"Area": 1.0}, 2, area=2.0), KeyError, "'Area' and 'area' both name"),
    "a string for a real parameter": (lambda m, p, path: m.params(2, area="2.0"), cj.CorvelError,
                                      "parameter 'area' takes real numbers"),
    "strings in a per-device array": (lambda m, p, path: m.params(2, rs=["1", "2"]), cj.CorvelError,
                                      "parameter 'rs' takes real numbers"),
    "a float device count": (lambda m, p, path: m.params(2.0, rs=1.0), cj.CorvelError,
                             "the device count must be an integer"),
    "a float shard count": (lambda m, p, path: m.prepare(p, shards=2.0), cj.CorvelError,
                            "shards must be an integer, got 2.0"),
    "a bool shard count": (lambda m, p, path: m.prepare(p, shards=True), cj.CorvelError,
                           "shards must be an integer, got True"),
    "a float analysis code": (lambda m, p, path: cj.load(path, analysis=1.7), ValueError,
                              "analysis must be one of"),
    "a bool analysis code": (lambda m, p, path: cj.load(path, analysis=True), ValueError,
                             "analysis must be one of"),
}


@pytest.mark.parametrize("case", list(ARGUMENT_REFUSALS))
def test_layer_arguments_are_refused_not_coerced(diode, model_path, case):
    call, error, text = ARGUMENT_REFUSALS[case]
    with pytest.raises(error, match=re.escape(text)):
        call(diode, diode.params(4, rs=1.0), model_path("diode"))


def test_params_case_matching_and_operating_point_variables(model_path):
    probe = cj.load(model_path("probe"))
    with pytest.raises(KeyError, match="operating-point variable"):
        probe.params(1, opv=1.0)
    assert probe.params(1, RVAL=2.0)[0, 0] == 2.0


def test_exact_names_win_over_case_folded_ones(model_path):
    # case_twins: twenty_params with parameters 0 and 1 named "is" and "IS";
    # its conductance is 1e-3 * sum((k + 1) * value_k), defaults k + 1.
    twins = cj.load(model_path("case_twins"))
    assert twins.param_names[:2] == ("is", "IS")
    assert (twins.param_index("is"), twins.param_index("IS")) == (0, 1)
    for name, rows in (("IS", twins.params(1, IS=5.0)), ("is", twins.params({"is": 5.0}, 1))):
        expected = np.full((1, twins.num_params), np.nan)
        column = twins.param_index(name)
        expected[0, column] = 5.0
        np.testing.assert_array_equal(rows, expected)
        # The value reaches the parameter of that name.
        current = twins.evaluate(np.array([[1.0, 0.0]]), rows).currents[0, 0]
        assert current == pytest.approx(2.87 + 1e-3 * (column + 1) * (5.0 - (column + 1)), rel=1e-12)
    for name in ("Is", "iS"):
        with pytest.raises(KeyError, match=re.escape(f"{name!r} is ambiguous in model 'case_twins'")):
            twins.param_index(name)
        with pytest.raises(KeyError, match="ambiguous"):
            twins.params({name: 1.0}, 1)


# param_texts: parameter 1 "rs" has the aliases "rser" and "n", parameter 2
# is named "n", parameter 12 "level" has the alias "lvl", 14 "w" "width".
@pytest.mark.parametrize("asked, column", [("n", 2), ("rser", 1), ("lvl", 12), ("level", 12), ("N", 2),
                                           ("LVL", 12), ("Width", 14)])
def test_names_beat_aliases_and_aliases_name_their_parameter(model_path, asked, column):
    texts = cj.load(model_path("param_texts"))
    assert texts.param_index(asked) == column
    rows = texts.params(2, **{asked: 5.0})
    assert np.flatnonzero(~np.isnan(rows[0])).tolist() == [column] and rows[1, column] == 5.0


def test_a_name_and_its_alias_together_are_refused(model_path):
    texts = cj.load(model_path("param_texts"))
    with pytest.raises(KeyError, match="both name parameter 'level'"):
        texts.params(1, level=1.0, lvl=2.0)


# --------------------------------------------------------------------------
# Evaluation equals the raw core; one custom call everywhere


def test_evaluate_equals_the_core_for_any_leading_axes(diode, core, devices):
    voltages, params = devices
    expected = reference_eval(core, diode.model_id, voltages, params, np.zeros((6, 0)))
    for shape in [(6,), (2, 3), (3, 1, 2)]:
        result = diode.evaluate(voltages.reshape(shape + (3,)), params.reshape(shape + (5,)))
        assert isinstance(result, cj.Evaluation)
        for got, want in zip(result, expected):
            np.testing.assert_array_equal(np.asarray(got).reshape(want.shape), want)
        assert result.conductances.shape == shape + (3, 3)
    residual = diode.residual(voltages, params)
    assert isinstance(residual, cj.Residual)
    raw = reference_eval(core, diode.model_id, voltages, params, np.zeros((6, 0)), residual=True)
    np.testing.assert_array_equal(residual.currents, raw[0])
    np.testing.assert_array_equal(residual.charges, raw[1])


def test_params_broadcast_over_sets_of_voltages(diode, devices):
    voltages, params = devices
    sets = np.stack([voltages, voltages + 0.01])
    result = diode.evaluate(sets, params)  # (2, 6, 3) voltages, (6, 5) params
    np.testing.assert_array_equal(result.currents[1], diode.evaluate(voltages + 0.01, params).currents)


def _loss(model, params):
    def loss(v):
        currents, charges = model.residual(v, params)
        return jnp.sum(currents ** 2 + charges)
    return loss


CALL_CASES = {
    "jit": (lambda m, p: lambda v: m.evaluate(v, p), ["corvel_eval"]),
    "vmap": (lambda m, p: jax.vmap(lambda v: m.evaluate(v, p)), ["corvel_eval"]),
    "vmap-params": (lambda m, p: lambda v: jax.vmap(m.evaluate, in_axes=(None, 0))(v[0], jnp.stack([p, p])),
                    ["corvel_eval"]),
    "nested-vmap": (lambda m, p: jax.vmap(jax.vmap(m.evaluate, in_axes=(0, None)), in_axes=(None, 0)),
                    ["corvel_eval"]),
    "residual": (lambda m, p: lambda v: m.residual(v, p), ["corvel_residual_eval"]),
    "jvp": (lambda m, p: lambda v: jax.jvp(lambda x: m.residual(x, p), (v,), (jnp.ones_like(v),)),
            ["corvel_eval"]),
    "jacfwd": (lambda m, p: jax.jacfwd(lambda v: m.residual(v, p).currents), ["corvel_eval"]),
    "jacrev": (lambda m, p: jax.jacrev(lambda v: m.residual(v, p).currents), ["corvel_eval"]),
    "grad": (lambda m, p: jax.grad(_loss(m, p)), ["corvel_eval"]),
    "linearize": (lambda m, p: lambda v: jax.linearize(_loss(m, p), v)[1](v), ["corvel_eval"]),
    "vmap-grad": (lambda m, p: jax.vmap(jax.grad(_loss(m, p))), ["corvel_eval"]),
    "vmap-jacfwd": (lambda m, p: jax.vmap(jax.jacfwd(lambda v: m.residual(v, p).currents)),
                    ["corvel_eval"]),
}


@pytest.mark.parametrize("case", list(CALL_CASES))
def test_one_custom_call_per_evaluation(diode, devices, case):
    voltages, params = devices
    make, expected = CALL_CASES[case]
    function = make(diode, jnp.asarray(params))
    if case in ("vmap", "vmap-grad", "vmap-jacfwd"):
        args = (jnp.stack([voltages, voltages + 0.01, voltages - 0.01]),)
    elif case == "vmap-params":
        args = (jnp.stack([voltages]),)
    elif case == "nested-vmap":
        args = (jnp.stack([voltages, voltages + 0.01]), jnp.stack([params, params, params]))
    else:
        args = (jnp.asarray(voltages),)
    assert custom_calls(function, *args) == expected
    assert compiled_calls(function, *args) == 1
    jax.block_until_ready(jax.jit(function)(*args))


def test_vmapped_results_equal_unbatched_ones(diode, devices):
    voltages, params = devices
    sets = jnp.stack([voltages, voltages + 0.02])
    cards = jnp.stack([params, params * 1.1])
    nested = jax.vmap(jax.vmap(diode.evaluate, in_axes=(0, None)), in_axes=(None, 0))(sets, cards)
    for i in range(2):
        for j in range(2):
            single = diode.evaluate(sets[j], cards[i])
            for got, want in zip(nested, single):
                np.testing.assert_array_equal(got[i, j], want)


def test_compact_results_rebuild_the_dense_ones(diode, devices, model_path):
    from test_compact import rebuild_dense

    voltages, params = devices
    # Half the diodes without series resistance: their a and ai merge.
    params = params.copy()
    params[::2, diode.param_index("rs")] = 0.0
    voltages = np.stack([voltages, voltages + 0.01])  # leading axes (2, 6)
    dense = diode.evaluate(voltages, params)
    with diode.prepare(params) as batch:
        for compact in (diode.evaluate(voltages, params, compact=True),
                        jax.vmap(lambda v: diode.evaluate(v, params, compact=True))(voltages),
                        batch.evaluate(voltages, compact=True)):
            assert isinstance(compact, cj.CompactEvaluation)
            assert compact.resist_jacobian.shape == (2, 6, len(diode.resist_pairs))
            assert compact.status.shape == (2, 6) and compact.status.dtype == np.uint32
            mapping = batch.node_mapping if compact.node_mapping is None else compact.node_mapping[0]
            assert mapping.shape == (6, 3) and list(mapping[0]) == [0, 1, 0] and list(mapping[1]) == [0, 1, 2]
            for k in range(2):
                rebuilt = rebuild_dense(diode.model_id, voltages[k], np.asarray(mapping),
                                        *(np.asarray(a[k]) for a in (compact.currents, compact.resist_jacobian,
                                                                     compact.charges, compact.react_jacobian)))
                for got, want in zip(rebuilt, (dense.currents, dense.conductances, dense.charges,
                                               dense.capacitances)):
                    np.testing.assert_array_equal(got, want[k])
        assert custom_calls(lambda v: diode.evaluate(v, params, compact=True), voltages) == ["corvel_eval_compact"]
        assert custom_calls(lambda b, v: b.evaluate(v, compact=True), batch, voltages) == \
            ["corvel_eval_handle_compact"]


# --------------------------------------------------------------------------
# Derivatives


def _assert_rows_close(got, numeric, scales, rtol=1e-7):
    """Axis 1 holds the 3 current rows, then the 3 charge rows: each half to
    a tolerance scaled by its own size. The diode's capacitances are some
    1e-9 of its conductances, so one scale for both would accept any charge
    derivative at all."""
    for rows, scale, what in ((slice(0, 3), scales[0], "current rows"), (slice(3, 6), scales[1], "charge rows")):
        np.testing.assert_allclose(np.asarray(got)[:, rows], numeric[:, rows], atol=1e-6 * scale, rtol=rtol,
                                   err_msg=what)


def test_derivatives_agree_with_finite_differences(diode, devices):
    voltages, params = devices
    voltages = jnp.asarray(voltages)
    residual = lambda v: jnp.concatenate(diode.residual(v, params), axis=-1)  # noqa: E731
    eps = 1e-6
    numeric = np.zeros((6, 6, 6, 3))
    for d in range(6):
        for k in range(3):
            step = jnp.zeros_like(voltages).at[d, k].set(eps)
            numeric[:, :, d, k] = (residual(voltages + step) - residual(voltages - step)) / (2 * eps)
    scales = (np.abs(numeric[:, :3]).max(), np.abs(numeric[:, 3:]).max())
    assert 0 < scales[1] < 1e-6 * scales[0]  # the charges' derivatives need their own scale
    for jacobian in (jax.jacfwd(residual)(voltages), jax.jacrev(residual)(voltages),
                     jax.jit(jax.jacfwd(residual))(voltages)):
        _assert_rows_close(jacobian, numeric, scales, rtol=1e-5)

    direction = jnp.asarray(np.random.default_rng(1).normal(size=voltages.shape))
    primal, tangent = jax.jvp(residual, (voltages,), (direction,))
    np.testing.assert_array_equal(primal, residual(voltages))
    _assert_rows_close(tangent, np.einsum("dnek,ek->dn", numeric, direction), scales)
    _, linear = jax.linearize(residual, voltages)
    np.testing.assert_allclose(linear(direction), tangent, rtol=1e-12, atol=1e-20)

    loss = lambda v: jnp.sum(residual(v) ** 2)  # noqa: E731
    grad = jax.grad(loss)(voltages)
    np.testing.assert_allclose(grad, np.einsum("dn,dnek->ek", 2 * residual(voltages), numeric),
                               rtol=1e-4, atol=1e-8 * float(np.abs(grad).max()))
    batched = jax.vmap(jax.jacfwd(residual))(jnp.stack([voltages, voltages]))
    _assert_rows_close(batched[1], numeric, scales, rtol=1e-5)


def test_jacobian_is_the_models_own(diode, devices):
    voltages, params = devices
    evaluation = diode.evaluate(voltages, params)
    jacobian = jax.jacfwd(lambda v: diode.residual(v, params).currents)(jnp.asarray(voltages))
    for d in range(6):
        np.testing.assert_array_equal(jacobian[d, :, d, :], evaluation.conductances[d])


@pytest.fixture(scope="module")
def tran_devices(diode, devices, model_path):
    """(model, voltages, params) of the diodes and of four MOSFETs, in transient
    analysis so that the charges and capacitances count."""
    mosfet = cj.load(model_path("mosfet"), analysis="tran")
    # Series resistances keep di and si apart from d and s; in saturation
    # (vds > vgs - vto) the gate drives the drain current but not the other
    # way round, so neither matrix is symmetric.
    params = mosfet.params(4, rd=50.0, rs=30.0, w=[1e-6, 2e-6, 4e-6, 8e-6], l=1e-6)
    #                    d     g    s     b    di     si
    voltages = np.array([[1.2, 0.9, 0.0, 0.0, 1.15, 0.02],
                         [1.0, 0.8, 0.1, 0.0, 0.97, 0.11],
                         [1.5, 1.1, 0.0, -0.2, 1.44, 0.03],
                         [0.9, 0.7, 0.05, 0.0, 0.88, 0.06]])
    return {"diode": (diode, np.asarray(devices[0]), devices[1]), "mosfet": (mosfet, voltages, params)}


@pytest.mark.parametrize("name", ["diode", "mosfet"])
@pytest.mark.parametrize("field, matrix", [("currents", "conductances"), ("charges", "capacitances")])
def test_residual_derivatives_are_the_models_matrices(tran_devices, name, field, matrix):
    # jacfwd and jacrev of the residual are the model's own matrices, bit for
    # bit, for direct evaluation and for a prepared batch: device d's block is
    # its matrix as evaluate() gives it, every block between two devices zero.
    model, voltages, params = tran_devices[name]
    count, n = voltages.shape
    with model.prepare(params) as batch:
        paths = {"model": (lambda v: model.residual(v, params), lambda v: model.evaluate(v, params)),
                 "batch": (batch.residual, batch.evaluate)}
        for path, (residual, evaluate) in paths.items():
            blocks = np.asarray(getattr(evaluate(voltages), matrix))
            assert all(np.abs(block).max() > 0 for block in blocks), (path, "an all-zero matrix")
            if name == "mosfet":
                assert not any(np.array_equal(block, block.T) for block in blocks), (path, "a symmetric matrix")
            expected = np.zeros((count, n, count, n))
            for d in range(count):
                expected[d, :, d, :] = blocks[d]
            for derive in (jax.jacfwd, jax.jacrev):
                jacobian = derive(lambda v: getattr(residual(v), field))(jnp.asarray(voltages))
                np.testing.assert_array_equal(jacobian, expected, err_msg=f"{path} {derive.__name__}")


REFUSALS = {
    "params-grad": lambda m, v, p: jax.grad(lambda q: jnp.sum(m.residual(v, q).currents))(p),
    "params-jvp-explicit-zero": lambda m, v, p: jax.jvp(lambda q: m.residual(v, q), (p,), (jnp.zeros_like(p),)),
    "both": lambda m, v, p: jax.jacfwd(lambda v, q: m.residual(v, q).currents, argnums=(0, 1))(v, p),
    "hessian": lambda m, v, p: jax.hessian(lambda x: jnp.sum(m.residual(x, p).currents))(v),
    "jacfwd-jacrev": lambda m, v, p: jax.jacfwd(jax.jacrev(lambda x: jnp.sum(m.residual(x, p).charges)))(v),
    "evaluate-grad": lambda m, v, p: jax.grad(lambda x: jnp.sum(m.evaluate(x, p).currents))(v),
    "evaluate-state": lambda m, v, p: jax.jvp(lambda s: m.evaluate(v, p, s), (jnp.zeros((6, 0)),),
                                              (jnp.zeros((6, 0)),)),
    "compact-grad": lambda m, v, p: jax.grad(lambda x: jnp.sum(m.evaluate(x, p, compact=True).currents))(v),
}
REFUSAL_TEXT = {"params-grad": "not with respect to parameters", "params-jvp-explicit-zero":
                "not with respect to parameters", "both": "not with respect to parameters",
                "hessian": "second derivative", "jacfwd-jacrev": "second derivative",
                "evaluate-grad": "evaluate() is not differentiable",
                "evaluate-state": "evaluate() is not differentiable",
                "compact-grad": "evaluate() is not differentiable"}


@pytest.mark.parametrize("case", list(REFUSALS))
def test_unsupported_derivatives_raise_the_layers_error(diode, devices, case):
    voltages, params = (jnp.asarray(a) for a in devices)
    with pytest.raises(cj.CorvelError, match=re.escape(REFUSAL_TEXT[case])):
        REFUSALS[case](diode, voltages, params)


def test_batch_residual_refuses_second_derivatives(diode, devices):
    voltages, params = devices
    with diode.prepare(params) as batch:
        with pytest.raises(cj.CorvelError, match="second derivative"):
            jax.hessian(lambda v: jnp.sum(batch.residual(v).currents))(jnp.asarray(voltages))


# --------------------------------------------------------------------------
# Batches


def test_batch_equals_the_core_and_evaluates_sets_in_one_call(diode, core, devices):
    voltages, params = devices
    with diode.prepare(params) as batch:
        assert batch.num_devices == 6 and not batch.freed
        handle = int(batch._ids[0])
        sets = np.stack([voltages, voltages + 0.01, voltages - 0.01])
        expected = reference_eval_handle(core, handle, sets.reshape(18, 3), np.zeros((18, 0)))
        result = jax.jit(lambda b, v: b.evaluate(v))(batch, sets)
        for got, want in zip(result, expected):
            np.testing.assert_array_equal(np.asarray(got).reshape(want.shape), want)
        assert custom_calls(lambda b, v: b.evaluate(v), batch, sets) == ["corvel_eval_handle"]
        assert custom_calls(lambda b, v: b.residual(v), batch, sets) == ["corvel_residual_eval_handle"]
        assert custom_calls(jax.grad(lambda v, b: jnp.sum(b.residual(v).currents ** 2)), sets, batch) == \
            ["corvel_eval_handle"]
        np.testing.assert_array_equal(batch.residual(voltages).currents, diode.residual(voltages, params).currents)
        jac = jax.jacfwd(lambda v: batch.residual(v).charges)(jnp.asarray(voltages))
        np.testing.assert_array_equal(jac, jax.jacfwd(lambda v: diode.residual(v, params).charges)(
            jnp.asarray(voltages)))


def test_vmap_over_batches_maps_one_call_per_batch(diode, devices):
    # Mapped handle ids cannot merge into one call: the rule maps over them.
    voltages, params = devices
    with diode.prepare(params) as first, diode.prepare(params * 1.5) as second:
        both = jax.tree_util.tree_map(lambda a, b: np.stack([a, b]), first, second)
        sets = jnp.stack([voltages, voltages + 0.01])
        evaluate = jax.vmap(lambda b, v: b.evaluate(v))
        result = evaluate(both, sets)
        np.testing.assert_array_equal(result.currents[0], first.evaluate(voltages).currents)
        np.testing.assert_array_equal(result.currents[1], second.evaluate(voltages + 0.01).currents)
        assert custom_calls(evaluate, both, sets) == ["corvel_eval_handle"]


@pytest.fixture
def frees(monkeypatch):
    """Handle ids passed to the core's free function, in order (earlier
    tests' garbage collected first, so that none of it is counted here)."""
    gc.collect()
    freed = []
    original = corvel.osdi_free_handle
    monkeypatch.setattr(corvel, "osdi_free_handle", lambda h: (freed.append(h), original(h))[1])
    return freed


def test_batch_is_freed_exactly_once(diode, devices, frees, core):
    _, params = devices
    with diode.prepare(params) as batch:
        handle = int(batch._ids[0])
        assert core.osdi_handle_num_devices(handle) == 6
    assert batch.freed and frees == [handle]
    batch.free()
    batch.free()
    assert frees == [handle] and core.osdi_handle_num_devices(handle) == 0

    explicit = diode.prepare(params, shards=2)
    ids = [int(h) for h in explicit._ids]
    explicit.free()
    explicit.free()
    assert frees == [handle] + ids

    collected = diode.prepare(params)
    handle = int(collected._ids[0])
    del collected
    gc.collect()
    assert frees[-1] == handle and len(frees) == 4


def test_refused_setup_releases_the_handles_already_made(diode, devices, frees, monkeypatch):
    made = []
    original = corvel.osdi_setup_batch

    def second_fails(*args):
        made.append(original(*args) if not made else 0)
        return made[-1]

    monkeypatch.setattr(corvel, "osdi_setup_batch", second_fails)
    with pytest.raises(cj.CorvelError, match="setting up 3 devices of model 'diode' failed"):
        diode.prepare(devices[1], shards=2)
    assert frees == made[:1] and made[0] != 0


@pytest.fixture(scope="module")
def mosfet(model_path):
    # Reports type not +-1, n <= 0, w <= 0 and l <= 0 as out of bounds.
    return cj.load(model_path("mosfet"))


def _bad_mosfet_rows(mosfet, count=6):
    params = mosfet.params(count, w=1e-6, l=1e-6)
    params[1, mosfet.param_index("w")] = -2e-6
    params[4, mosfet.param_index("type")] = 3
    params[4, mosfet.param_index("l")] = 0.0
    return params


def test_setup_errors_raise_naming_devices_and_release_the_handles(mosfet, frees):
    made = []
    original = corvel.osdi_setup_batch
    params = _bad_mosfet_rows(mosfet)
    for shards in (1, 2):
        made.clear()
        with pytest.MonkeyPatch.context() as patch:
            patch.setattr(corvel, "osdi_setup_batch", lambda *a: (made.append(original(*a)), made[-1])[1])
            with pytest.raises(cj.ParameterError) as raised:
                mosfet.prepare(params, shards=shards)
        assert isinstance(raised.value, cj.CorvelError)
        # Device indices count over all shards; the values are the rows' own.
        assert [(e.device, e.parameter, e.param_id, e.value, e.code) for e in raised.value.errors] == [
            (1, "w", 10, -2e-6, 1), (4, "type", 0, 3.0, 1), (4, "l", 11, 0.0, 1)]
        text = str(raised.value)
        assert "'mosfet' reported 3 setup error(s) on 2 device(s)" in text
        assert "device 1: w = -2e-06 (out of bounds); device 4: type = 3 (out of bounds)" in text
        assert "allow_setup_errors=True" in text and "more" not in text
        assert len(made) == shards and 0 not in made and frees[-shards:] == made


def test_many_setup_errors_are_summarised_and_defaults_show_as_default(mosfet):
    params = mosfet.params(40, w=-1e-6)
    params[:, mosfet.param_index("n")] = np.nan
    with pytest.raises(cj.ParameterError) as raised:
        mosfet.prepare(params)
    assert len(raised.value.errors) == 40
    text = str(raised.value)
    assert text.count("device ") == 5 and "device 4: w = -1e-06" in text and "and 35 more" in text
    # A row that leaves a bad value to the model's default names it as such.
    probe = cj.SetupError(0, "n", 3, float("nan"), 1)
    assert probe.describe() == "device 0: n = default (out of bounds)"
    assert cj.SetupError(2, "w", 10, 1.0, 7).describe() == "device 2: w = 1 (error code 7)"


def test_accepted_setup_errors_are_kept_on_the_batch(mosfet, frees):
    params = _bad_mosfet_rows(mosfet)
    voltages = np.tile([1.0, 1.0, 0.0, 0.0, 1.0, 0.0], (6, 1))
    with mosfet.prepare(params, shards=2, allow_setup_errors=True) as batch:
        assert [(e.device, e.parameter) for e in batch.setup_errors] == [(1, "w"), (4, "type"), (4, "l")]
        # Copies made by JAX read the same reports.
        copy = jax.tree_util.tree_map(lambda x: x, batch)
        assert copy.setup_errors == batch.setup_errors
    assert batch.freed and len(frees) == 2
    with mosfet.prepare(params, allow_setup_errors=True) as batch:
        out = batch.evaluate(voltages)
        assert np.all(np.isfinite(out.currents)) and len(batch.setup_errors) == 3


SETUP_ERROR = 0x10  # CORVEL_EVAL_SETUP_ERROR


@pytest.mark.parametrize("name, bad", [("diode", {"is": -1.0}), ("mosfet", {"w": -1e-6})])
def test_direct_evaluation_reports_setup_errors_as_prepare_does(model_path, name, bad):
    model = cj.load(model_path(name), analysis="tran")
    params = model.params(3, **{k: [v, abs(v), v] for k, v in bad.items()})
    voltages = np.tile(np.linspace(0.1, 0.6, model.num_nodes), (3, 1))
    for call in (lambda: model.evaluate(voltages, params), lambda: model.residual(voltages, params),
                 lambda: model.evaluate(voltages, params, compact=True),
                 lambda: jax.jit(lambda v: model.evaluate(v, params))(voltages)):  # params a constant
        with pytest.raises(cj.ParameterError) as raised:
            call()
        assert sorted({e.device for e in raised.value.errors}) == [0, 2]
    # Accepted, or traced (not known until the call runs): the status says which devices.
    accepted = model.evaluate(voltages, params, compact=True, allow_setup_errors=True)
    traced = jax.jit(lambda v, p: model.evaluate(v, p, compact=True))(voltages, params)
    for result in (accepted, traced):
        np.testing.assert_array_equal(np.asarray(result.status) & SETUP_ERROR, [SETUP_ERROR, 0, SETUP_ERROR])
    model.residual(voltages, params, allow_setup_errors=True)
    good = model.evaluate(voltages, model.params(3, **{k: abs(v) for k, v in bad.items()}), compact=True)
    assert not (np.asarray(good.status) & SETUP_ERROR).any()


def test_parameter_rows_found_clean_are_not_set_up_again(model_path, monkeypatch):
    # Checking concrete rows sets them up once; the same rows again (a Newton
    # loop's) cost no setup, while rows with errors are refused every time.
    model = cj.load(model_path("diode"))
    setups = []
    original = corvel.osdi_setup_batch
    monkeypatch.setattr(corvel, "osdi_setup_batch", lambda *a: (setups.append(a[1]), original(*a))[1])
    voltages = np.tile([0.3, 0.0, 0.0], (3, 1))
    clean, bad = model.params(3, rs=[1.0, 2.0, 3.0]), model.params(3, **{"is": [-1.0, 1e-14, 1e-14]})
    for _ in range(3):
        model.evaluate(voltages, clean)
        model.residual(voltages, clean)
    assert setups == [3]
    model.evaluate(voltages, clean[:2][::-1].copy().repeat([1, 2], axis=0))
    assert setups == [3, 3]
    for _ in range(2):
        with pytest.raises(cj.ParameterError):
            model.evaluate(voltages, bad)
    assert setups == [3, 3, 3, 3]


def test_batch_without_setup_errors_prepares_as_before(mosfet, diode, devices):
    good = mosfet.params(6, w=1e-6, l=1e-6)
    voltages = np.tile([1.0, 1.0, 0.0, 0.0, 1.0, 0.0], (6, 1))
    for allow in (False, True):
        with mosfet.prepare(good, allow_setup_errors=allow) as batch:
            assert batch.setup_errors == ()
            np.testing.assert_array_equal(batch.evaluate(voltages).currents,
                                          mosfet.evaluate(voltages, good).currents)
    with diode.prepare(devices[1], shards=2) as batch:
        assert batch.setup_errors == ()


def test_freed_batch_is_refused_before_anything_runs(diode, devices, capfd):
    voltages, params = devices
    batch = diode.prepare(params)
    evaluate = jax.jit(lambda b, v: b.evaluate(v))
    evaluate(batch, voltages)  # compiled while alive
    copy = jax.device_put(batch)
    batch.free()
    capfd.readouterr()
    for call in (lambda: batch.evaluate(voltages), lambda: batch.residual(voltages),
                 lambda: evaluate(batch, voltages), lambda: copy.evaluate(voltages),
                 lambda: batch.__enter__()):
        with pytest.raises(cj.CorvelError, match="was freed"):
            call()
    assert capfd.readouterr().err == ""


FREED_BATCH = (cj.CorvelError, "this batch of model 'diode' was freed")
FREED_ID = (FFI_ERRORS, r"OSDI handle id \d+ is unknown or freed")


# How a compiled function reaches a batch: (freed batch, live batch) ->
# (function, its arguments). Closed over, the handle ids are constants of
# the compiled call; a tree-stacked batch holds the ids of both batches.
def _closed(freed, live, v):
    return jax.jit(lambda v: freed.evaluate(v)), (v,)


def _closed_residual(freed, live, v):
    return jax.jit(lambda v: freed.residual(v)), (v,)


def _closed_under_vmap(freed, live, v):
    return jax.jit(jax.vmap(lambda v: freed.evaluate(v, compact=True))), (jnp.stack([v, v + 0.01]),)


def _stacked(freed, live, stack=np.stack):
    return jax.tree_util.tree_map(lambda a, b: stack([a, b]), live, freed)


def _stacked_passed(freed, live, v):
    return jax.jit(jax.vmap(lambda b, v: b.evaluate(v))), (_stacked(freed, live), jnp.stack([v, v + 0.01]))


def _stacked_closed(freed, live, v):
    # (JAX itself refuses a NumPy array closed over into vmap under jit.)
    both = _stacked(freed, live, jnp.stack)
    return jax.jit(lambda v: jax.vmap(lambda b, v: b.residual(v))(both, v)), (jnp.stack([v, v + 0.01]),)


def _stacked_eager(freed, live, v):
    return jax.vmap(lambda b, v: b.evaluate(v)), (_stacked(freed, live), jnp.stack([v, v + 0.01]))


@pytest.mark.parametrize("reach, refusal", [
    # Passed as an argument: the layer's check. Closed over: the ids are
    # constants of the compiled call, which the custom call refuses.
    (_closed, FREED_ID), (_closed_residual, FREED_ID), (_closed_under_vmap, FREED_ID),
    (_stacked_passed, FREED_BATCH), (_stacked_closed, FREED_ID), (_stacked_eager, FREED_BATCH),
])
def test_compiled_call_of_a_freed_batch_is_refused(diode, devices, capfd, reach, refusal):
    voltages, params = devices
    freed, live = diode.prepare(params), diode.prepare(params * 1.5)
    function, args = reach(freed, live, voltages)
    function(*args)  # compiled while alive
    traces = []
    other = jax.jit(lambda v: (traces.append(v), live.evaluate(v))[1])
    expected = other(voltages)
    freed.free()
    capfd.readouterr()
    for attempt in range(2):
        with pytest.raises(refusal[0], match=refusal[1]):
            jax.block_until_ready(function(*args))
    assert capfd.readouterr().err == ""
    assert all(arg.freed for arg in args if isinstance(arg, cj.Batch))
    # Batches still alive, and calls that reach them, are untouched: not
    # even compiled again.
    assert not live.freed
    np.testing.assert_array_equal(other(voltages).currents, expected.currents)
    assert len(traces) == 1
    live.free()

def test_a_single_device_row_gives_results_without_a_device_axis(diode, devices):
    voltages, params = devices
    whole = diode.evaluate(voltages, params)
    for row in (params[2], params[2:3]):  # a row, or a (1, num_params) block as params(1, ...) gives
        one = diode.evaluate(voltages[2], row)
        assert one.currents.shape == (3,) and one.conductances.shape == (3, 3)
        for got, want in zip(one, whole):
            np.testing.assert_array_equal(got, want[2])
        residual = diode.residual(voltages[2], row)
        np.testing.assert_array_equal(residual.currents, whole.currents[2])
        compact = diode.evaluate(voltages[2], row, compact=True)
        assert compact.status.shape == ()
    grad = jax.grad(lambda v: jnp.sum(diode.residual(v, params[2]).currents ** 2))(voltages[2])
    full = jax.grad(lambda v: jnp.sum(diode.residual(v, params).currents ** 2))(voltages)
    np.testing.assert_allclose(grad, full[2], rtol=1e-14)


def test_models_copy_and_pickle_as_their_library_and_options(diode, model_path):
    import copy
    import pickle
    assert copy.copy(diode) is diode and copy.deepcopy({"m": diode})["m"] is diode
    # In the process that loaded it, unpickling gives the same model.
    assert pickle.loads(pickle.dumps(diode)) is diode
    # A process without it loads the library again with the same options.
    script = ("import pickle, sys, jax; jax.config.update('jax_enable_x64', True); "
              "m = pickle.loads(sys.stdin.buffer.read()); "
              "print(m.name, m.analysis, m.temperature, m.param_names)")
    other = cj.load(model_path("diode"), temperature=310.0, analysis="dc")
    done = subprocess.run([sys.executable, "-c", script], input=pickle.dumps(other),
                          capture_output=True, check=True)
    assert done.stdout.decode().split(" ", 3)[:3] == ["diode", "dc", "310.0"]


def test_batches_copy_but_refuse_pickling(diode, devices):
    import copy
    import pickle
    voltages, params = devices
    with diode.prepare(params) as batch:
        twin = copy.deepcopy(batch)
        np.testing.assert_array_equal(twin.evaluate(voltages).currents, batch.evaluate(voltages).currents)
        with pytest.raises(cj.CorvelError, match="a Batch cannot be pickled"):
            pickle.dumps(batch)
    assert twin.freed


@pytest.mark.parametrize("call, text", [
    (lambda m, p: m.prepare(p[:, :3]), "params must have shape (devices, 5)"),
    (lambda m, p: m.prepare(p, shards=4), "cannot be split into 4 equal shards"),
    (lambda m, p: m.prepare(p).evaluate(np.zeros((4, 3))), "voltages must have shape (..., 6, 3)"),
    (lambda m, p: m.prepare(p, shards=2).evaluate(np.zeros((6, 3))), "evaluate it inside jax.shard_map"),
    (lambda m, p: m.evaluate(np.zeros((6, 2)), p), "one column per node"),
    (lambda m, p: m.evaluate(np.zeros((4, 3)), p), "does not match the voltages' device axes"),
])
def test_shape_refusals(diode, devices, call, text):
    with pytest.raises(cj.CorvelError, match=re.escape(text)):
        call(diode, devices[1])


# --------------------------------------------------------------------------
# Sharding and several processes (each in a fresh interpreter: the device
# count is fixed when the backend starts)


def test_shard_map_on_two_cpu_devices_is_bit_identical(model_path):
    result = subprocess.run([sys.executable, str(REPO_ROOT / "tests" / "python" / "sharded_check.py"),
                             model_path("diode"), model_path("noise")], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "all equal" in result.stdout


def test_two_processes_evaluate_one_global_batch(model_path):
    result = subprocess.run([sys.executable, str(REPO_ROOT / "examples" / "distributed.py"),
                             "--check", "--model", model_path("diode")],
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "equal to the one-process run: True" in result.stdout


def test_quick_start_example_solves_the_sweep(tmp_path):
    png = tmp_path / "sweep.png"
    result = subprocess.run([sys.executable, str(REPO_ROOT / "examples" / "diode_sweep.py"), "--out", str(png),
                             "--points", "41"], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # One kind of call, each evaluating every point of the sweep at once.
    calls = re.search(r"custom calls in the compiled sweep: (\d+) \(([^)]*)\)", result.stdout)
    assert calls and int(calls.group(1)) >= 1 and calls.group(2) == "corvel_eval_handle_compact"
    error = float(re.search(r"finite difference\|: (\S+)", result.stdout).group(1))
    assert error < 1e-6
    rows = [line.split() for line in result.stdout.splitlines() if re.match(r"\s+\d+\.\d{3}\s", line)]
    assert len(rows) == 9 and float(rows[0][3]) == pytest.approx(1.0, abs=1e-6)
    assert 0.70 < float(rows[-1][1]) < 0.73  # the diode's forward voltage at 5 V through 1 kOhm

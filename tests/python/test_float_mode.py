"""Results do not depend on the floating-point mode of the thread that runs a
device: XLA's CPU threads flush subnormals to zero and read subnormal inputs
as zero while they run a computation, Python's thread does not, and the
pool's workers run in the mode of the thread that first used the pool from
that caller thread.

The diode collapses its internal node when rs <= 0. rs = 1e-310 is
subnormal: read as it is (the mode the model is compiled for), the node stays
apart and the series conductance 1/rs overflows, so the anode current is
+inf; read as zero, the node would collapse and every value be finite.
"""

import ctypes
import ctypes.util
import platform
import threading

import numpy as np
import pytest

import jax

import corvel.jax as cj
from conftest import reference_eval, reference_eval_handle

DEVICES = 6
SUBNORMAL = 1e-310


def bits(array) -> np.ndarray:
    return np.ascontiguousarray(np.asarray(array, dtype=np.float64)).view(np.uint64)


def flush_subnormals():
    """Puts the calling thread in XLA's mode (flush to zero, subnormal inputs
    read as zero) where glibc's femode_t on x86-64 reaches it; elsewhere the
    XLA calls alone put it there."""
    if platform.machine() != "x86_64" or platform.libc_ver()[0] != "glibc":
        return
    libm = ctypes.CDLL(ctypes.util.find_library("m"))
    mode = (ctypes.c_uint32 * 2)()  # control word (16 bits, padded), MXCSR
    assert libm.fegetmode(mode) == 0
    mode[1] |= 0x8040  # flush to zero (bit 15), subnormal inputs as zero (bit 6)
    assert libm.fesetmode(mode) == 0


def on_a_new_thread(body):
    """Runs body() on a thread of its own, in XLA's floating-point mode, and
    returns its result. The pool runs a thread's pieces in the mode that
    thread had when it first used the pool: a new thread, whose first pooled
    call comes in that mode, sees whether the pool's pieces set their own
    (eager XLA calls can come back to the core in the thread's own mode)."""
    result = {}

    def run():
        try:
            flush_subnormals()
            result["value"] = body()
        except BaseException as error:  # re-raised on the test's thread
            result["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    if "error" in result:
        raise result["error"]
    return result["value"]


@pytest.mark.parametrize("threshold", ["1000000", "0"], ids=["one-thread", "pool"])
def test_subnormal_parameter_gives_the_same_bits_on_every_path(model_path, core, monkeypatch,
                                                                threshold):
    model = cj.load(model_path("diode"))
    assert model.nodes == ("a", "c", "ai")
    params = np.asarray(model.params(DEVICES, rs=SUBNORMAL, area=np.linspace(1.0, 2.0, DEVICES)))
    voltages = np.tile([0.61, 0.0, 0.59], (DEVICES, 1)) + np.linspace(0.0, 0.01, DEVICES)[:, None]
    state = np.zeros((DEVICES, model.num_states))

    # The reference: the C entry point on this (Python's) thread, one thread.
    monkeypatch.setenv("TAVRI_PARALLEL_THRESHOLD", "1000000")
    expected = reference_eval(core, model.model_id, voltages, params, state)[0]
    # The mode the model is compiled for: the subnormal rs is not zero.
    assert np.all(np.isposinf(expected[:, 0])) and np.all(np.isneginf(expected[:, 2]))

    monkeypatch.setenv("TAVRI_PARALLEL_THRESHOLD", threshold)

    def every_path():
        currents = {}
        # The XLA paths first, so that on the pool they are the thread's first use of it.
        currents["Model.evaluate"] = model.evaluate(voltages, params).currents
        currents["Model.evaluate, jitted"] = jax.jit(lambda v, p: model.evaluate(v, p).currents)(voltages, params)
        currents["Model.evaluate, compact"] = model.evaluate(voltages, params, compact=True).currents
        with model.prepare(params) as batch:
            currents["Batch.evaluate"] = batch.evaluate(voltages).currents
            currents["Batch.evaluate, jitted"] = jax.jit(lambda b, v: b.evaluate(v).currents)(batch, voltages)
            # A batch's pytree leaf is its handle ids: the same handle from C.
            (handle,) = np.asarray(jax.tree_util.tree_leaves(batch)[0]).tolist()
            currents["C handle"] = reference_eval_handle(core, handle, voltages, state)[0]
        currents["C direct"] = reference_eval(core, model.model_id, voltages, params, state)[0]
        return currents

    for path, values in on_a_new_thread(every_path).items():
        assert np.array_equal(bits(values), bits(expected)), f"{path}: {np.asarray(values)[0]}"

"""A soak run through corvel.jax: for a few seconds, threads call jitted
direct and batch evaluations (dense and compact) while others load models
and prepare and free batches. Every result must equal, bit for bit, the
serial run made before the threads start."""

import threading
import time

import numpy as np
import pytest

import jax

import corvel.jax as cj

SOAK_SECONDS = 3.0
DEVICES = 24


def _bits(result) -> tuple:
    """The result's arrays as raw bytes (None fields kept), so NaNs and signed
    zeros compare exactly."""
    return tuple(None if a is None else (np.asarray(a).dtype, np.asarray(a).shape, np.asarray(a).tobytes())
                 for a in result)


@pytest.fixture(scope="module")
def workload(model_path):
    diode = cj.load(model_path("diode"), analysis="tran")
    rng = np.random.default_rng(11)
    rs = np.where(np.arange(DEVICES) % 3 == 0, np.nan, rng.uniform(2.0, 20.0, DEVICES))
    params = np.asarray(diode.params(DEVICES, rs=rs, AREA=rng.uniform(0.5, 2.0, DEVICES), n=1.2))
    voltages = rng.uniform(-0.3, 0.8, (DEVICES, diode.num_nodes))
    return diode, params, voltages


def test_evaluation_loading_and_batch_churn_match_the_serial_run(workload, model_path):
    diode, params, voltages = workload
    direct = jax.jit(lambda v, p: diode.evaluate(v, p))
    direct_compact = jax.jit(lambda v, p: diode.evaluate(v, p, compact=True))
    batched = jax.jit(lambda b, v: b.evaluate(v))
    batched_compact = jax.jit(lambda b, v: b.evaluate(v, compact=True))
    shared = diode.prepare(params)

    reference = {
        "direct": _bits(direct(voltages, params)),
        "direct_compact": _bits(direct_compact(voltages, params)),
        "batch": _bits(batched(shared, voltages)),
        "batch_compact": _bits(batched_compact(shared, voltages)),
    }

    deadline = time.monotonic() + SOAK_SECONDS
    mismatches, errors, counts = [], [], {}
    lock = threading.Lock()

    def check(name, result):
        ok = _bits(result) == reference[name]
        with lock:
            counts[name] = counts.get(name, 0) + 1
            if not ok:
                mismatches.append(name)

    def soak(work):
        def run():
            try:
                first = True
                while first or time.monotonic() < deadline:
                    first = False
                    work()
            except Exception as error:  # reported from the main thread
                with lock:
                    errors.append(repr(error))
        return run

    def evaluator():
        check("direct", direct(voltages, params))
        check("direct_compact", direct_compact(voltages, params))
        check("batch", batched(shared, voltages))
        check("batch_compact", batched_compact(shared, voltages))

    def loader():
        model = cj.load(model_path("diode"), analysis="tran")
        check("direct_compact", model.evaluate(voltages, params, compact=True))
        check("direct", model.evaluate(voltages, params))

    def churner():
        with diode.prepare(params) as batch:
            check("batch_compact", batched_compact(batch, voltages))
            check("batch", batch.evaluate(voltages))
        assert batch.freed
        batch = diode.prepare(params)
        check("batch", batched(batch, voltages))
        batch.free()

    threads = [threading.Thread(target=soak(work)) for work in (evaluator, evaluator, loader, churner)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    shared.free()

    assert errors == []
    assert mismatches == [], f"mismatches {mismatches} among {counts}"
    assert set(counts) == set(reference)

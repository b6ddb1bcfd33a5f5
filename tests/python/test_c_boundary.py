"""The C boundary refuses what it cannot do instead of crashing: row counts
whose sizes do not fit in memory, and null pointers where the call needs an
array. A refusal writes nothing, prints one line on standard error and
returns the sentinel; no exception, abort or fault crosses the boundary.

One table of cases, reached through ctypes on the extension module. Each case
runs in a process of its own (c_boundary_runner.py forks one per case), so a
crash fails that case and nothing else.
"""

import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

import corvel

RUNNER = pathlib.Path(__file__).with_name("c_boundary_runner.py")

# Every buffer of a case holds 4 rows; these counts claim far more.
HUGE_ROWS = {"2^63": 2**63, "2^62": 2**62, "2^61+1": 2**61 + 1, "2^59": 2**59}
# What a huge count is refused for: a size that does not fit, or (handles) a
# count that is not a multiple of the handle's 4 devices.
TOO_MANY = r"(is more rows than any array can hold|does not fit in memory|positive multiple)"
OPTIONAL = {"node_mapping", "status", "old_state"}  # may be null (old_state is never read)
STATES = {"diode": 0, "probe": 2}


def case(name, call, model, rows, null, refused, message=None, id_count=None):
    return {"name": name, "call": call, "model": model, "rows": rows, "null": null,
            "refused": refused, "message": message, "id_count": id_count}


def evaluation_cases():
    for target in corvel.eval_targets():
        # The probe has operating-point variables and states; the diode has
        # both Jacobians; the noise model has noise sources.
        model = {"opvar": "probe", "noise": "noise"}.get(target.outputs, "diode")
        for label, rows in HUGE_ROWS.items():
            yield case(f"{target.name}/rows={label}", target.name, model, rows, None, True, TOO_MANY)
        # A one-element id list claimed far longer: refused by its size,
        # before any id past the first is read.
        if target.outputs == "opvar" or "sens_param_ids" in target.operands:
            yield case(f"{target.name}/ids=2^62", target.name, model, 4, None, True,
                       r"ids of 1 x 4611686018427387904 values does not fit in memory$", id_count=2**62)
        pointers = ["voltages", "old_state"] + (["params"] if target.ids == "model" else [])
        pointers += (["opvar_ids"] if target.outputs == "opvar" else [])
        pointers += (["sens_param_ids"] if "sens_param_ids" in target.operands else [])
        pointers += (["frequencies"] if target.outputs == "noise" else [])
        pointers += [name for name, _, _ in target.results]
        for pointer in pointers:
            # new_state needs an array only where there are states.
            on = "probe" if pointer == "new_state" else model
            refused = pointer not in OPTIONAL
            message = (rf"\b{pointer} is null, but holds 1 x \d+ values" if pointer.endswith("_ids")
                       else r"\bfrequencies is null, but holds 1 x 3 values" if pointer == "frequencies"
                       else rf"\b{pointer} is null, but holds 4 x \d+( x \d+)? values")
            yield case(f"{target.name}/{pointer}=NULL", target.name, on, 4, pointer, refused,
                       message if refused else None)
        if "new_state" in [name for name, _, _ in target.results]:
            yield case(f"{target.name}/new_state=NULL, no states", target.name, "diode", 4, "new_state",
                       False)


CASES = [
    *evaluation_cases(),
    case("osdi_setup_batch_ffi/params=NULL", "osdi_setup_batch_ffi", "diode", 4, "params", True,
         r"^osdi_setup_batch: params is null, but holds 4 x 5 values$"),
    case("corvel.osdi_setup_batch/params_addr=0", "corvel.osdi_setup_batch", "diode", 4, "params",
         True, r"^osdi_setup_batch: params is null, but holds 4 x 5 values$"),
    *(case(f"osdi_setup_batch_ffi/rows={label}", "osdi_setup_batch_ffi", "diode", rows, None, True,
           rf"^osdi_setup_batch: cannot allocate {rows} devices of model_id=\d+$")
      for label, rows in HUGE_ROWS.items()),
    # No devices need no parameter rows: set up, and evaluable with no rows.
    case("osdi_setup_batch_ffi/no devices, params=NULL", "osdi_setup_batch_ffi", "diode", 0,
         "params", False),
    # Copies into a null buffer write nothing, as every query does.
    case("osdi_handle_node_mapping_ffi/out=NULL", "osdi_handle_node_mapping_ffi", "diode", 4,
         "out", False),
    case("osdi_handle_setup_errors_ffi/out=NULL", "osdi_handle_setup_errors_ffi", "diode", 4,
         "out", False),
]


def run_cases(model_dir, out, cases, command=()):
    """The runner's outcomes of `cases`, run by `command` + [runner, out]."""
    # No pool: the runner forks, and must have no threads when it does.
    env = dict(os.environ, TAVRI_PARALLEL_THRESHOLD="1000000", OPENBLAS_NUM_THREADS="1",
               OMP_NUM_THREADS="1")
    request = json.dumps({"model_dir": str(model_dir), "cases": cases})
    run = subprocess.run([*(command or [sys.executable]), str(RUNNER), str(out)], input=request,
                         capture_output=True, text=True, env=env, timeout=600)
    assert run.returncode == 0, run.stderr[-4000:]
    return json.loads(out.read_text()), run.stdout


@pytest.fixture(scope="module")
def outcomes(model_dir, tmp_path_factory):
    return run_cases(model_dir, tmp_path_factory.mktemp("c-boundary") / "outcomes.json", CASES)[0]


def test_output_on_standard_output_leaves_the_outcomes_alone(model_dir, tmp_path):
    # As an editable install's rebuild prints when the runner imports corvel.
    noisy = [sys.executable, "-c", "import runpy, sys; print('Running cmake --build build/editable');"
             "sys.argv = sys.argv[1:]; runpy.run_path(sys.argv[0], run_name='__main__')"]
    got, printed = run_cases(model_dir, tmp_path / "outcomes.json", CASES[:2], noisy)
    assert printed.startswith("Running cmake --build")
    assert sorted(got) == sorted(c["name"] for c in CASES[:2])


@pytest.mark.parametrize("c", CASES, ids=[c["name"] for c in CASES])
def test_c_boundary(outcomes, c):
    outcome = outcomes[c["name"]]
    assert outcome["signal"] is None, f"the call ended the process with signal {outcome['signal']}"
    assert outcome["exit"] == 0, outcome
    lines = outcome["stderr"].splitlines()
    if c["refused"]:
        assert len(lines) == 1 and outcome["stderr"].endswith("\n"), outcome["stderr"]
        assert re.search(c["message"], lines[0]), lines[0]
        assert outcome.get("wrote") in (False, None), "a refused call wrote its outputs"
        assert outcome.get("returned", 0) == 0
    else:
        assert lines == [], outcome["stderr"]
        if c["rows"] > 0 and "wrote" in outcome:
            assert outcome["wrote"], "an accepted call wrote nothing"
        if "returned" in outcome:
            assert outcome["returned"] != 0

"""Runs C-boundary cases of test_c_boundary.py, each in a forked process of
its own, and prints each case's outcome as JSON.

Reads {"model_dir": ..., "cases": [...]} on standard input. This process
loads the models and sets up one 4-device handle per model once, starts no
thread of its own (the pool is kept off), and forks one child per case: the
child makes the one call with its standard error sent to a file and reports
what it saw, so that a crash (or a std::terminate) ends only that child.
Writes {case name: {"signal", "exit", "stderr", "wrote", "returned"}} to the
file named by its one argument, never to standard output: importing corvel
from an editable install may rebuild it and print there.
"""

import ctypes
import json
import os
import sys
import tempfile

import numpy as np

import corvel

SENTINEL = -123456.75
BUFFER_ROWS = 4  # every buffer holds 4 rows, whatever count the case claims
U32, U64, SIZE, PTR = ctypes.c_uint32, ctypes.c_uint64, ctypes.c_size_t, ctypes.c_void_p

TARGETS = {target.name: target for target in corvel.eval_targets()}
FREQUENCIES = np.array([10.0, 1e3, 1e5])


class Model:
    def __init__(self, lib, path):
        meta = corvel.load_osdi_library(path)
        assert meta.success, corvel.get_last_error()
        self.meta = meta
        self.id = meta.model_id
        # The extents of every buffer, by the extension's sizing table: the
        # operands' shapes (one sensitivity parameter, parameter 0: real in
        # both models used here) and the model's own counts.
        shapes = {"voltages": (BUFFER_ROWS, meta.num_nodes), "old_state": (BUFFER_ROWS, meta.num_states),
                  "params": (BUFFER_ROWS, meta.num_params),
                  "opvar_ids": (len(corvel.get_opvar_names(meta.model_id)),), "sens_param_ids": (1,),
                  "frequencies": FREQUENCIES.shape}
        self.sizes = {extent: corvel.model_extent(meta.model_id, extent) if operand is None
                      else shapes[operand][axis]
                      for extent, operand, axis in corvel.extent_sizing() if operand is None or operand in shapes}
        self.params = np.full((BUFFER_ROWS, meta.num_params), np.nan)
        self.handle = corvel.osdi_setup_batch(meta.model_id, BUFFER_ROWS, meta.num_params,
                                              self.params.ctypes.data)
        assert self.handle != 0


def address(array, null):
    return None if null else array.ctypes.data


def filled(shape, dtype):
    if np.dtype(dtype) == np.float64:
        return np.full(shape, SENTINEL)
    return np.full(shape, 0xEE, dtype=dtype)


def evaluation(lib, target, model, case):
    """A target's C entry point with `rows` as its count and the case's
    pointer null; returns whether any output changed."""
    sizes, null = model.sizes, case["null"]
    voltages = np.full((BUFFER_ROWS, sizes["nodes"]), 0.3)
    old_state = np.zeros((BUFFER_ROWS, sizes["states"]))
    opvar_ids = np.zeros(sizes["opvars"], dtype=np.uint32)
    frequencies = FREQUENCIES
    results = [filled(tuple(sizes[e] for e in extents), dtype) for _, dtype, extents in target.results]
    direct = target.ids == "model"
    args = [model.id if direct else model.handle, case["rows"], sizes["nodes"]]
    argtypes = [U32 if direct else U64, SIZE, SIZE]
    if direct:
        args.append(model.meta.num_params)
        argtypes.append(SIZE)
    args.append(sizes["states"])
    argtypes.append(SIZE)
    args.append(address(voltages, null == "voltages"))
    if direct:
        args.append(address(model.params, null == "params"))
    args.append(address(old_state, null == "old_state"))
    argtypes += [PTR] * (3 if direct else 2)
    if target.outputs == "opvar":
        args += [address(opvar_ids, null == "opvar_ids"), case.get("id_count") or len(opvar_ids)]
        argtypes += [PTR, SIZE]
    if "sens_param_ids" in target.operands:
        sens_ids = np.zeros(sizes["sens_params"], dtype=np.uint32)
        args += [address(sens_ids, null == "sens_param_ids"), case.get("id_count") or len(sens_ids)]
        argtypes += [PTR, SIZE]
    if target.outputs == "noise":
        args += [address(frequencies, null == "frequencies"), len(frequencies)]
        argtypes += [PTR, SIZE]
    for (name, _, _), result in zip(target.results, results):
        args.append(address(result, null == name))
        argtypes.append(PTR)
    function = getattr(lib, target.name + "_ffi")
    function.restype, function.argtypes = None, argtypes
    before = [r.copy() for r in results]
    function(*args)
    if case["rows"] == 0:
        return None
    return any(not np.array_equal(a, b, equal_nan=True) for a, b in zip(results, before))


def run_case(lib, models, case):
    model = models[case["model"]]
    call = case["call"]
    if call in TARGETS:
        return {"wrote": evaluation(lib, TARGETS[call], model, case)}
    p = model.meta.num_params
    if call == "osdi_setup_batch_ffi":
        lib.osdi_setup_batch_ffi.restype = U64
        lib.osdi_setup_batch_ffi.argtypes = [U32, SIZE, SIZE, PTR]
        returned = lib.osdi_setup_batch_ffi(model.id, case["rows"], p,
                                            address(model.params, case["null"] == "params"))
        return {"returned": returned}
    if call == "corvel.osdi_setup_batch":
        params = 0 if case["null"] == "params" else model.params.ctypes.data
        return {"returned": corvel.osdi_setup_batch(model.id, case["rows"], p, params)}
    if call == "osdi_handle_node_mapping_ffi":
        lib.osdi_handle_node_mapping_ffi.argtypes = [U64, PTR]
        lib.osdi_handle_node_mapping_ffi(model.handle, None)
        return {}
    if call == "osdi_handle_setup_errors_ffi":
        lib.osdi_handle_setup_errors_ffi.argtypes = [U64, PTR]
        lib.osdi_handle_setup_errors_ffi(model.handle, None)
        return {}
    raise ValueError(f"unknown call {call}")


def run_isolated(lib, models, case):
    with tempfile.TemporaryFile() as err:
        read_end, write_end = os.pipe()
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            os.dup2(err.fileno(), 2)
            try:
                report = run_case(lib, models, case)
                code = 0
            except BaseException as error:  # reported, not raised: the child must end here
                report = {"error": repr(error)}
                code = 3
            os.write(write_end, json.dumps(report).encode())
            os._exit(code)
        os.close(write_end)
        chunks = []
        while chunk := os.read(read_end, 65536):
            chunks.append(chunk)
        os.close(read_end)
        _, status = os.waitpid(pid, 0)
        err.seek(0)
        outcome = {"signal": os.WTERMSIG(status) if os.WIFSIGNALED(status) else None,
                   "exit": os.WEXITSTATUS(status) if os.WIFEXITED(status) else None,
                   "stderr": err.read().decode(errors="replace")}
        outcome.update(json.loads(b"".join(chunks) or b"{}"))
        return outcome


def main():
    request = json.load(sys.stdin)
    lib = ctypes.CDLL(corvel.__file__)
    names = {case["model"] for case in request["cases"]}
    models = {name: Model(lib, os.path.join(request["model_dir"], f"lib{name}.so")) for name in names}
    outcomes = {case["name"]: run_isolated(lib, models, case) for case in request["cases"]}
    with open(sys.argv[1], "w") as out:
        json.dump(outcomes, out)


if __name__ == "__main__":
    main()

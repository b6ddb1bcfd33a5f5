// Evaluating one set-up device at a row of node voltages.
#pragma once

#include <cstddef>
#include <span>

#include "eval/eval_scratch.h"
#include "osdi/loaded_osdi.h"

namespace corvel {

// One device's result rows, indexed by the model's raw node order; the two
// Jacobians are row-major num_nodes x num_nodes (empty in residual-only
// evaluation). The caller zero-fills them.
struct DeviceRows {
    std::span<double> currents;
    std::span<double> conductances;
    std::span<double> charges;
    std::span<double> capacitances;
};

// The output arrays of a batch call, one row per device evaluation; the two
// Jacobians are null in residual-only evaluation.
struct BatchOutputs {
    double* currents;
    double* conductances;
    double* charges;
    double* capacitances;
};

// Row `row` of each output array of a batch with `n` nodes, zero-filled.
DeviceRows zeroed_rows(const BatchOutputs& outputs, size_t row, size_t n, bool residual_only);

// Calls the model (eval, then the residual loads and Jacobian array writes)
// on the device's blocks; the results stay in `buffers`.
void run_model(const LoadedOsdi& model, std::byte* model_data, std::byte* instance_data,
               size_t instance_length, std::span<const double> voltages, bool residual_only,
               EvalBuffers& buffers);

// Places what run_model left in `buffers` into the dense rows through the
// instance's node mapping and writes the rows of merged nodes.
void scatter_dense(const LoadedOsdi& model, const EvalBuffers& buffers,
                   std::span<const double> voltages, bool residual_only, const DeviceRows& rows);

// run_model followed by scatter_dense. Changes the instance data.
void eval_device_from_setup(const LoadedOsdi& model, std::byte* model_data,
                            std::byte* instance_data, size_t instance_length,
                            std::span<const double> voltages, const DeviceRows& rows,
                            bool residual_only, EvalBuffers& buffers);

// Sets the device up from its parameter row in this thread's scratch blocks,
// then evaluates it.
void eval_one_device(const LoadedOsdi& model, std::span<const double> params,
                     std::span<const double> voltages, const DeviceRows& rows, bool residual_only);

}  // namespace corvel

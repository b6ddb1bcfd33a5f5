// Evaluating set-up devices at rows of node voltages: the model calls, then
// placing their results either into dense rows or into compact rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "corvel_constants.h"
#include "eval/eval_scratch.h"
#include "osdi/loaded_osdi.h"

namespace corvel {

// The per-device status bit set where the device's setup (its model card or
// its own instance) reported errors: CORVEL_EVAL_SETUP_ERROR of the C
// interface, beside the flags the model's eval returns.
inline constexpr uint32_t STATUS_SETUP_ERROR = CORVEL_EVAL_SETUP_ERROR;

// One device's dense result rows, indexed by the model's raw node order; the
// two Jacobians are row-major num_nodes x num_nodes (empty in residual-only
// evaluation). The caller zero-fills them.
struct DeviceRows {
    std::span<double> currents;
    std::span<double> conductances;
    std::span<double> charges;
    std::span<double> capacitances;
};

// The dense output arrays of a batch call, one row per device evaluation; the
// two Jacobians are null in residual-only evaluation.
struct BatchOutputs {
    double* currents;
    double* conductances;
    double* charges;
    double* capacitances;
};

// The compact output arrays of a batch call, one row per device evaluation:
// currents and charges hold num_nodes values indexed by the node the model
// loaded them into (a merged node's own entry stays 0); the Jacobians hold one
// value per resistive (reactive) Jacobian pair, in the model's entry order.
// The Jacobians are null in residual-only evaluation; node_mapping (num_nodes
// int32 per row, ground as num_nodes) and status (the flags eval returned)
// may be null.
struct CompactOutputs {
    double* currents;
    double* resist_jacobian;
    double* charges;
    double* react_jacobian;
    int32_t* node_mapping;
    uint32_t* status;
};

// What stays fixed for every device of one batch call.
struct ModelCall {
    const LoadedOsdi* model;
    bool residual_only;
    uint32_t flags;        // the evaluation flags word
    bool resist_jacobian;  // the resistive Jacobian is read
    bool react_residual;   // load_residual_react is called
    bool react_jacobian;   // the reactive Jacobian is read
    bool pointer_loads;    // Jacobians come through pointers, not array writers
    // The limit right-hand sides are read (limiting is on and the call
    // returns them), and the caller's state row width.
    bool limit_rhs = false;
    size_t state_width = 0;
};

// What one row gives the model besides its voltages: the time, and its
// previous state (call.state_width values; null reads as zeros).
struct RowInputs {
    double abstime = 0.0;
    const double* old_state = nullptr;
};

ModelCall plan_model_call(const LoadedOsdi& model, bool residual_only);

// Sizes the buffers for the call once, so that per device they are only
// refilled: the residuals and Jacobians the call reads get their sizes, the
// others are empty.
void size_buffers(const ModelCall& call, EvalBuffers& buffers);

// Copies the instance's node mapping into buffers.node_mapping (sized), before
// eval: a model that scribbles over its mapping cannot move the placement.
// Setup wrote it, so every entry is a node or n (ground).
void read_node_mapping(const LoadedOsdi& model, const std::byte* instance_data,
                       size_t instance_length, EvalBuffers& buffers);

// Calls the model on the device's blocks with sized buffers: eval, the
// residual loads and the Jacobian reads; the results stay in `buffers`.
// The model's next state is left in the second half of buffers.state, the
// limit right-hand sides (when call.limit_rhs) in buffers.limit_rhs_*.
// Returns the flags eval returned.
uint32_t call_model(const ModelCall& call, std::byte* model_data, std::byte* instance_data,
                    std::span<const double> voltages, EvalBuffers& buffers,
                    const RowInputs& inputs = {});

// size_buffers, read_node_mapping and call_model for one device.
uint32_t run_model(const LoadedOsdi& model, std::byte* model_data, std::byte* instance_data,
                   size_t instance_length, std::span<const double> voltages, bool residual_only,
                   EvalBuffers& buffers);

// Row `row` of each dense output array of a batch with `n` nodes, zero-filled.
DeviceRows zeroed_rows(const BatchOutputs& outputs, size_t row, size_t n, bool residual_only);

// Places what call_model left in `buffers` into the dense rows through the
// instance's node mapping and writes the rows of merged nodes.
void scatter_dense(const LoadedOsdi& model, const EvalBuffers& buffers,
                   std::span<const double> voltages, bool residual_only, const DeviceRows& rows);

// Writes row `row` of the compact outputs from what call_model left in
// `buffers` (and its mapping, when node_mapping is wanted).
void place_compact(const ModelCall& call, const EvalBuffers& buffers, uint32_t eval_flags,
                   const CompactOutputs& outputs, size_t row);

// run_model followed by scatter_dense. Changes the instance data.
void eval_device_from_setup(const LoadedOsdi& model, std::byte* model_data,
                            std::byte* instance_data, size_t instance_length,
                            std::span<const double> voltages, const DeviceRows& rows,
                            bool residual_only, EvalBuffers& buffers);

}  // namespace corvel

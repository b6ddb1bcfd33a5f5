/*
 * Runs one set-up device through the model's compiled functions at a row of node voltages and
 * places the results in the caller's arrays. A call is planned once, its buffers are sized once
 * per thread, and then for each device the node mapping is copied, the model is evaluated and its
 * residuals and Jacobians are loaded into the shared EvalBuffers. From there the results go either
 * into dense matrices, where collapsed nodes are merged, or into compact rows that keep the
 * model's own entry order. An empty buffer tells the placement code that the call did not read
 * that quantity.
 */
#include "eval/eval_kernel.h"

#include <algorithm>
#include <cstring>

#include "eval/pointer_jacobian.h"

namespace corvel {

// Work on the same thread gets the same object, so a nested user would overwrite the buffers of
// the one that is still running.
EvalScratch& thread_scratch() {
    thread_local EvalScratch SCRATCH;
    return SCRATCH;
}

// Unlike resize, assign also clears the bytes that an earlier device left behind, which setup
// would otherwise find in its block.
void fill_zero(std::vector<std::byte>& buffer, size_t size) { buffer.assign(size, std::byte{0}); }

namespace {

// Keeps the size. The model's load functions add to what is there, so a buffer that is not cleared
// would carry one device's values into the next.
void zero(std::vector<double>& buffer) { std::fill(buffer.begin(), buffer.end(), 0.0); }

// Adds each Jacobian value at its pair's cell. A device that collapsed
// nothing uses the cells computed at load; otherwise each pair goes through
// the instance's mapping, and entries that collapsing brings onto one cell
// are summed. Pairs beyond the model's own entry count have no value.
void add_jacobian(const std::vector<NodePair>& pairs, const std::vector<size_t>& identity_cells,
                  const std::vector<double>& values, const std::vector<uint32_t>& mapping,
                  bool collapsed, size_t n, std::span<double> matrix) {
    // A Jacobian the call did not read has an empty value buffer, so the count is 0 and the matrix
    // is left as it was.
    const size_t count = std::min(identity_cells.size(), values.size());
    if (!collapsed) {
        for (size_t e = 0; e < count; ++e) {
            if (identity_cells[e] != LoadedOsdi::NO_CELL) matrix[identity_cells[e]] += values[e];
        }
        return;
    }
    for (size_t e = 0; e < count; ++e) {
        const auto [a, b] = pairs[e];
        // Checked on the raw nodes first, because the mapping has only n entries and must not be
        // indexed with the ground slot.
        if (a >= n || b >= n) continue;
        const uint32_t r = mapping[a], c = mapping[b];
        if (r >= n || c >= n) continue;  // merged into ground
        // With n = 3 and mapping {0, 1, 1}, the pairs (1,1), (1,2), (2,1) and (2,2) all land on
        // cell 1 * 3 + 1 = 4 and are summed there.
        matrix[r * n + c] += values[e];
    }
}

// A single entry that differs means the device collapsed a node. An empty mapping counts as
// identity.
bool is_identity(const std::vector<uint32_t>& mapping) {
    for (size_t i = 0; i < mapping.size(); ++i) {
        if (mapping[i] != i) return false;
    }
    return true;
}

// One value per pair, in entry order: the model's values, then zeros for
// pairs it has no value for.
void copy_entries(const std::vector<double>& values, size_t pairs, double* out) {
    // With 5 pairs and 3 values, 3 are copied and 2 zeros follow; an empty buffer gives 5 zeros,
    // so the output row is fully written either way.
    const size_t given = std::min(values.size(), pairs);
    std::copy_n(values.data(), given, out);
    std::fill(out + given, out + pairs, 0.0);
}

void load_residuals(const ModelCall& call, std::byte* model_data, std::byte* instance_data,
                    EvalBuffers& buffers) {
    const LoadedOsdi& model = *call.model;
    zero(buffers.resist_residual);
    model.load_residual_resist(instance_data, model_data, buffers.resist_residual.data());
    if (call.react_residual) {
        zero(buffers.react_residual);
        model.load_residual_react(instance_data, model_data, buffers.react_residual.data());
    }
}

// The limit right-hand sides, added per node slot like the residuals; a
// model without a load function gives zeros.
void load_limit_rhs(const ModelCall& call, std::byte* model_data, std::byte* instance_data,
                    EvalBuffers& buffers) {
    const LoadedOsdi& model = *call.model;
    zero(buffers.limit_rhs_resist);
    zero(buffers.limit_rhs_react);
    if (model.load_limit_rhs_resist != nullptr) {
        model.load_limit_rhs_resist(instance_data, model_data, buffers.limit_rhs_resist.data());
    }
    if (model.load_limit_rhs_react != nullptr && model.reactive_enabled) {
        model.load_limit_rhs_react(instance_data, model_data, buffers.limit_rhs_react.data());
    }
}

// The Jacobian values of the call, one per descriptor entry of each kind:
// from the array writers, or through the pointers of a model without them.
void read_jacobians(const ModelCall& call, std::byte* model_data, std::byte* instance_data,
                    EvalBuffers& buffers) {
    const LoadedOsdi& model = *call.model;
    if (call.pointer_loads) {
        // In a residual-only call size_buffers sets no Jacobian pointers, so nothing may be loaded
        // through them here.
        if (!call.residual_only) {
            load_pointer_jacobians(model, model_data, instance_data, call.resist_jacobian,
                                   call.react_jacobian, buffers);
        }
        return;
    }
    if (call.resist_jacobian) {
        zero(buffers.resist_jacobian);
        model.write_jacobian_array_resist(instance_data, model_data, buffers.resist_jacobian.data());
    }
    if (call.react_jacobian) {
        zero(buffers.react_jacobian);
        model.write_jacobian_array_react(instance_data, model_data, buffers.react_jacobian.data());
    }
}

}  // namespace

// Leaves limit_rhs false and state_width 0, so a caller that wants limiting or a previous state
// must set them before size_buffers and call_model.
ModelCall plan_model_call(const LoadedOsdi& model, bool residual_only) {
    const bool pointer_loads = model.layout.jacobian_source == JacobianSource::POINTER_LOADS;
    // Which function counts as the reader depends on how the model delivers its Jacobians; without
    // one, the reactive Jacobian is not read and its outputs become zeros.
    const bool has_react_reader = pointer_loads ? model.load_jacobian_react != nullptr
                                                : model.write_jacobian_array_react != nullptr;
    return ModelCall{
        &model,
        residual_only,
        residual_only ? model.eval_flags_residual : model.eval_flags_full,
        model.num_resist_jac > 0 && !residual_only,
        model.reactive_enabled && model.load_residual_react != nullptr,
        model.reactive_enabled && !residual_only && has_react_reader,
        pointer_loads,
    };
}

// Resizing does not clear old values; the zeroing before each load does. The plan must not change
// between this call and call_model, since the loads write into buffers sized from it.
void size_buffers(const ModelCall& call, EvalBuffers& buffers) {
    const LoadedOsdi& model = *call.model;
    buffers.node_mapping.resize(model.num_nodes);
    buffers.prev_solve.resize(model.num_node_slots);
    buffers.resist_residual.resize(model.num_node_slots);
    buffers.react_residual.resize(call.react_residual ? model.num_node_slots : 0);
    buffers.resist_jacobian.resize(call.resist_jacobian ? model.num_resist_jac : 0);
    buffers.react_jacobian.resize(call.react_jacobian ? model.num_react_jac : 0);
    buffers.state.resize(2 * model.num_states);
    buffers.limit_rhs_resist.resize(call.limit_rhs ? model.num_node_slots : 0);
    buffers.limit_rhs_react.resize(call.limit_rhs ? model.num_node_slots : 0);
    // The same condition under which read_jacobians loads through the pointers.
    if (call.pointer_loads && !call.residual_only) {
        point_jacobian_targets(model, call.resist_jacobian, call.react_jacobian, buffers);
    }
}

void read_node_mapping(const LoadedOsdi& model, const std::byte* instance_data,
                       size_t instance_length, EvalBuffers& buffers) {
    const size_t n = model.num_nodes;
    std::vector<uint32_t>& mapping = buffers.node_mapping;
    mapping.resize(n);
    const size_t bytes = n * sizeof(uint32_t);
    const size_t offset = model.node_mapping_offset;
    if (n == 0) return;
    // Written as a subtraction so that a large offset cannot wrap the sum; the first test keeps
    // the subtraction itself from wrapping. For example, offset 40 with 4 nodes needs 16 bytes,
    // but a 48-byte instance has only 8 left, so each node is mapped to itself.
    if (offset > instance_length || bytes > instance_length - offset) {
        for (size_t i = 0; i < n; ++i) mapping[i] = static_cast<uint32_t>(i);
        return;
    }
    std::memcpy(mapping.data(), instance_data + offset, bytes);
}

// Needs size_buffers to have run for the same plan. The order inside is fixed: the loads read what
// eval has just stored in the instance data.
uint32_t call_model(const ModelCall& call, std::byte* model_data, std::byte* instance_data,
                    std::span<const double> voltages, EvalBuffers& buffers,
                    const RowInputs& inputs) {
    const LoadedOsdi& model = *call.model;
    // Slot j < n holds node j's voltage; the ground slot (and any slot past a
    // short row) holds 0.
    double* solve = buffers.prev_solve.data();
    const size_t given = std::min(model.num_nodes, voltages.size());
    // A row of 3 voltages for a model with 4 nodes and 5 slots fills slots 0 to 2 and zeros slots
    // 3 and 4; values beyond num_nodes are not read.
    std::copy_n(voltages.data(), given, solve);
    std::fill(solve + given, solve + model.num_node_slots, 0.0);

    double* prev_state = nullptr;
    double* next_state = nullptr;
    if (model.num_states > 0) {
        // Clears both halves, so the next state of the previous device cannot show up in this one.
        zero(buffers.state);
        prev_state = buffers.state.data();
        next_state = buffers.state.data() + model.num_states;
        // The caller's row may be narrower or wider than the model's state:
        // what it lacks reads as zero, what it has beyond is not read.
        if (inputs.old_state != nullptr) {
            // With state_width 2 and 3 model states, two values are copied and the third stays 0.
            // A state_width of 0 ignores the old state altogether.
            std::copy_n(inputs.old_state, std::min(call.state_width, model.num_states), prev_state);
        }
    }

    // Value-initialised, so any field not set below is zero or null.
    OsdiSimInfo info{};
    info.paras = {const_cast<char**>(model.sim_param_name_ptrs.data()),
                  const_cast<double*>(model.sim_param_values.data()), nullptr, nullptr};
    info.abstime = inputs.abstime;
    info.prev_solve = solve;
    info.prev_state = prev_state;
    info.next_state = next_state;
    info.flags = call.flags;
    const uint32_t returned = model.eval(nullptr, instance_data, model_data, &info);

    load_residuals(call, model_data, instance_data, buffers);
    read_jacobians(call, model_data, instance_data, buffers);
    if (call.limit_rhs) load_limit_rhs(call, model_data, instance_data, buffers);
    return returned;
}

// Evaluates at time 0 with a zero previous state and no limit right-hand sides, since the default
// RowInputs and plan are used.
uint32_t run_model(const LoadedOsdi& model, std::byte* model_data, std::byte* instance_data,
                   size_t instance_length, std::span<const double> voltages, bool residual_only,
                   EvalBuffers& buffers) {
    const ModelCall call = plan_model_call(model, residual_only);
    size_buffers(call, buffers);
    read_node_mapping(model, instance_data, instance_length, buffers);
    return call_model(call, model_data, instance_data, voltages, buffers);
}

// For n = 3 and row 2, currents start at 6 and conductances at 2 * 9 = 18. In residual-only calls
// the Jacobian spans are null and empty, so no offset is computed from a null array.
DeviceRows zeroed_rows(const BatchOutputs& outputs, size_t row, size_t n, bool residual_only) {
    const size_t square = residual_only ? 0 : n * n;
    const DeviceRows rows{
        {outputs.currents + row * n, n},
        {residual_only ? nullptr : outputs.conductances + row * square, square},
        {outputs.charges + row * n, n},
        {residual_only ? nullptr : outputs.capacitances + row * square, square},
    };
    for (const std::span<double> part : {rows.currents, rows.conductances, rows.charges, rows.capacitances}) {
        std::fill(part.begin(), part.end(), 0.0);
    }
    return rows;
}

// Expects rows that are already zero: Jacobian values are added to them, and charges are not
// written when the call has no reactive residual.
void scatter_dense(const LoadedOsdi& model, const EvalBuffers& buffers,
                   std::span<const double> voltages, bool residual_only, const DeviceRows& rows) {
    const size_t n = model.num_nodes;
    const std::vector<uint32_t>& mapping = buffers.node_mapping;

    // Slots j < n are the nodes' own rows; the ground slot n is dropped.
    std::copy_n(buffers.resist_residual.begin(), n, rows.currents.begin());
    if (!buffers.react_residual.empty()) {
        std::copy_n(buffers.react_residual.begin(), n, rows.charges.begin());
    }
    const bool collapsed = !is_identity(mapping);
    if (!residual_only) {
        add_jacobian(model.resist_jac_pairs, model.resist_jac_cells, buffers.resist_jacobian, mapping,
                     collapsed, n, rows.conductances);
        add_jacobian(model.react_jac_pairs, model.react_jac_cells, buffers.react_jacobian, mapping,
                     collapsed, n, rows.capacitances);
    }

    // A merged node contributes the equation "my voltage equals my
    // representative's" (or zero, for ground) with unit coefficients.
    const auto voltage = [&](size_t i) { return i < voltages.size() ? voltages[i] : 0.0; };
    if (!collapsed) return;
    for (size_t i = 0; i < n; ++i) {
        const size_t m = mapping[i];
        if (m == i) continue;
        // With mapping {0, 1, 1} and voltages {1.0, 0.9, 0.7}, row 2 gets current 0.7 - 0.9 =
        // -0.2, conductance 1 at cell 8 and -1 at cell 7. Its charge is cleared because this
        // equation has no reactive part.
        rows.charges[i] = 0.0;
        if (m >= n) {
            rows.currents[i] = voltage(i);
            if (!residual_only) rows.conductances[i * n + i] = 1.0;
        } else {
            rows.currents[i] = voltage(i) - voltage(m);
            if (!residual_only) {
                rows.conductances[i * n + i] = 1.0;
                rows.conductances[i * n + m] = -1.0;
            }
        }
    }
}

// Does not apply the node mapping, so merging is left to whoever reads the row. It overwrites each
// value instead of adding, so the arrays need no zeroing beforehand.
void place_compact(const ModelCall& call, const EvalBuffers& buffers, uint32_t eval_flags,
                   const CompactOutputs& outputs, size_t row) {
    const LoadedOsdi& model = *call.model;
    const size_t n = model.num_nodes;
    std::copy_n(buffers.resist_residual.data(), n, outputs.currents + row * n);
    double* charges = outputs.charges + row * n;
    if (buffers.react_residual.empty()) {
        std::fill_n(charges, n, 0.0);
    } else {
        std::copy_n(buffers.react_residual.data(), n, charges);
    }
    if (!call.residual_only) {
        const size_t resist = model.resist_jac_pairs.size(), react = model.react_jac_pairs.size();
        copy_entries(buffers.resist_jacobian, resist, outputs.resist_jacobian + row * resist);
        copy_entries(buffers.react_jacobian, react, outputs.react_jacobian + row * react);
    }
    if (outputs.node_mapping != nullptr) {
        int32_t* out = outputs.node_mapping + row * n;
        for (size_t k = 0; k < n; ++k) out[k] = static_cast<int32_t>(buffers.node_mapping[k]);
    }
    if (outputs.status != nullptr) outputs.status[row] = eval_flags;
}

// Drops the flags that eval returned; a caller that needs them must use run_model and
// scatter_dense itself.
void eval_device_from_setup(const LoadedOsdi& model, std::byte* model_data,
                            std::byte* instance_data, size_t instance_length,
                            std::span<const double> voltages, const DeviceRows& rows,
                            bool residual_only, EvalBuffers& buffers) {
    run_model(model, model_data, instance_data, instance_length, voltages, residual_only, buffers);
    scatter_dense(model, buffers, voltages, residual_only, rows);
}

}  // namespace corvel

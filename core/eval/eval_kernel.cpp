#include "eval/eval_kernel.h"

#include <algorithm>
#include <cstring>

#include "eval/device_setup.h"
#include "eval/pointer_jacobian.h"

namespace corvel {

EvalScratch& thread_scratch() {
    thread_local EvalScratch SCRATCH;
    return SCRATCH;
}

void fill_zero(std::vector<std::byte>& buffer, size_t size) { buffer.assign(size, std::byte{0}); }

namespace {

void zeros(std::vector<double>& buffer, size_t size) { buffer.assign(size, 0.0); }

// The instance's node mapping, copied before eval: a model that scribbles
// over its mapping cannot move the scatter. Setup wrote it, so every entry is
// a node or n (ground).
void copy_node_mapping(const LoadedOsdi& model, const std::byte* instance_data,
                       size_t instance_length, std::vector<uint32_t>& mapping) {
    const size_t n = model.num_nodes;
    mapping.resize(n);
    const size_t bytes = n * sizeof(uint32_t);
    const size_t offset = model.node_mapping_offset;
    if (n == 0) return;
    if (offset > instance_length || bytes > instance_length - offset) {
        for (size_t i = 0; i < n; ++i) mapping[i] = static_cast<uint32_t>(i);
        return;
    }
    std::memcpy(mapping.data(), instance_data + offset, bytes);
}

// Adds each Jacobian value at its pair's cell. A device that collapsed
// nothing uses the cells computed at load; otherwise each pair goes through
// the instance's mapping, and entries that collapsing brings onto one cell
// are summed. Pairs beyond the model's own entry count have no value.
void add_jacobian(const std::vector<NodePair>& pairs, const std::vector<size_t>& identity_cells,
                  const std::vector<double>& values, const std::vector<uint32_t>& mapping,
                  bool collapsed, size_t n, std::span<double> matrix) {
    const size_t count = std::min(identity_cells.size(), values.size());
    if (!collapsed) {
        for (size_t e = 0; e < count; ++e) {
            if (identity_cells[e] != LoadedOsdi::NO_CELL) matrix[identity_cells[e]] += values[e];
        }
        return;
    }
    for (size_t e = 0; e < count; ++e) {
        const auto [a, b] = pairs[e];
        if (a >= n || b >= n) continue;
        const uint32_t r = mapping[a], c = mapping[b];
        if (r >= n || c >= n) continue;  // merged into ground
        matrix[r * n + c] += values[e];
    }
}

bool is_identity(const std::vector<uint32_t>& mapping) {
    for (size_t i = 0; i < mapping.size(); ++i) {
        if (mapping[i] != i) return false;
    }
    return true;
}

}  // namespace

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

void run_model(const LoadedOsdi& model, std::byte* model_data, std::byte* instance_data,
               size_t instance_length, std::span<const double> voltages, bool residual_only,
               EvalBuffers& buffers) {
    const size_t n = model.num_nodes;
    copy_node_mapping(model, instance_data, instance_length, buffers.node_mapping);

    zeros(buffers.prev_solve, model.num_node_slots);
    const size_t given = std::min(n, voltages.size());
    std::copy_n(voltages.begin(), given, buffers.prev_solve.begin());

    double* prev_state = nullptr;
    double* next_state = nullptr;
    if (model.num_states > 0) {
        zeros(buffers.state, 2 * model.num_states);
        prev_state = buffers.state.data();
        next_state = buffers.state.data() + model.num_states;
    }

    OsdiSimInfo info{};
    info.paras = {const_cast<char**>(model.sim_param_name_ptrs.data()),
                  const_cast<double*>(model.sim_param_values.data()), nullptr, nullptr};
    info.abstime = 0.0;
    info.prev_solve = buffers.prev_solve.data();
    info.prev_state = prev_state;
    info.next_state = next_state;
    info.flags = residual_only ? model.eval_flags_residual : model.eval_flags_full;
    model.eval(nullptr, instance_data, model_data, &info);

    zeros(buffers.resist_residual, model.num_node_slots);
    model.load_residual_resist(instance_data, model_data, buffers.resist_residual.data());

    buffers.resist_jacobian.clear();
    buffers.react_jacobian.clear();
    const bool pointer_loads = model.layout.jacobian_source == JacobianSource::POINTER_LOADS;
    if (pointer_loads && !residual_only) {
        load_pointer_jacobians(model, model_data, instance_data, model.num_resist_jac > 0,
                               model.reactive_enabled, buffers);
    }
    if (!pointer_loads && model.num_resist_jac > 0 && !residual_only) {
        zeros(buffers.resist_jacobian, model.num_resist_jac);
        model.write_jacobian_array_resist(instance_data, model_data, buffers.resist_jacobian.data());
    }

    buffers.react_residual.clear();
    if (model.reactive_enabled && model.load_residual_react != nullptr) {
        zeros(buffers.react_residual, model.num_node_slots);
        model.load_residual_react(instance_data, model_data, buffers.react_residual.data());
    }

    if (!pointer_loads && model.reactive_enabled && !residual_only &&
        model.write_jacobian_array_react != nullptr) {
        zeros(buffers.react_jacobian, model.num_react_jac);
        model.write_jacobian_array_react(instance_data, model_data, buffers.react_jacobian.data());
    }
}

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

void eval_device_from_setup(const LoadedOsdi& model, std::byte* model_data,
                            std::byte* instance_data, size_t instance_length,
                            std::span<const double> voltages, const DeviceRows& rows,
                            bool residual_only, EvalBuffers& buffers) {
    run_model(model, model_data, instance_data, instance_length, voltages, residual_only, buffers);
    scatter_dense(model, buffers, voltages, residual_only, rows);
}

void eval_one_device(const LoadedOsdi& model, std::span<const double> params,
                     std::span<const double> voltages, const DeviceRows& rows, bool residual_only) {
    EvalScratch& scratch = thread_scratch();
    fill_zero(scratch.model_buf, model.model_size);
    fill_zero(scratch.instance_buf, model.instance_size);
    setup_device(model, params, scratch.model_buf.data(), scratch.instance_buf.data(),
                 scratch.instance_buf.size(), scratch.node_classes);
    eval_device_from_setup(model, scratch.model_buf.data(), scratch.instance_buf.data(),
                           scratch.instance_buf.size(), voltages, rows, residual_only,
                           scratch.buffers);
}

}  // namespace corvel

#include "eval/pointer_jacobian.h"

#include <cstring>

namespace corvel {
namespace {

void store_pointer(std::byte* instance_data, size_t offset, double* target) {
    std::memcpy(instance_data + offset, &target, sizeof target);
}

void gather(const std::vector<uint32_t>& entry_ids, const double* targets,
            std::vector<double>& out) {
    out.resize(entry_ids.size());
    for (size_t i = 0; i < entry_ids.size(); ++i) out[i] = targets[entry_ids[i]];
}

}  // namespace

void load_pointer_jacobians(const LoadedOsdi& model, std::byte* model_data,
                            std::byte* instance_data, bool resist, bool react,
                            EvalBuffers& buffers) {
    const auto& react_offsets = model.jacobian_react_ptr_offsets;
    const size_t count = react_offsets.size();
    // Every pointer gets a target, so that a model adding through one the
    // host does not read still writes into scratch. Loading checked that the
    // table and the reactive pointers lie inside instance data.
    buffers.jacobian_targets.assign(2 * count, 0.0);
    double* resist_targets = buffers.jacobian_targets.data();
    double* react_targets = resist_targets + count;
    for (size_t e = 0; e < count; ++e) {
        store_pointer(instance_data, model.jacobian_ptr_resist_offset + e * sizeof(double*),
                      resist_targets + e);
        if (react_offsets[e] != OSDI_NO_OFFSET) {
            store_pointer(instance_data, react_offsets[e], react_targets + e);
        }
    }
    if (resist) {
        model.load_jacobian_resist(instance_data, model_data);
        gather(model.resist_entry_ids, resist_targets, buffers.resist_jacobian);
    }
    if (react && model.load_jacobian_react != nullptr) {
        model.load_jacobian_react(instance_data, model_data, 1.0);
        gather(model.react_entry_ids, react_targets, buffers.react_jacobian);
    }
}

}  // namespace corvel

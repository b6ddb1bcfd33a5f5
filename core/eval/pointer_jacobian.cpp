#include "eval/pointer_jacobian.h"

#include <algorithm>
#include <cstring>

namespace corvel {

void point_jacobian_targets(const LoadedOsdi& model, bool resist, bool react,
                            EvalBuffers& buffers) {
    const std::vector<JacobianPointerSlot>& slots = model.jacobian_pointer_slots;
    // A model may add through a pointer whose value the call does not read
    // (an entry without that kind's flag, or a kind the call skips): every
    // such pointer shares the sink, which nobody reads.
    buffers.jacobian_sink.assign(1, 0.0);
    double* sink = buffers.jacobian_sink.data();
    buffers.jacobian_pointers.resize(slots.size());
    for (size_t s = 0; s < slots.size(); ++s) {
        const JacobianPointerSlot& slot = slots[s];
        const bool read = slot.value != JacobianPointerSlot::NO_VALUE && (slot.react ? react : resist);
        std::vector<double>& values = slot.react ? buffers.react_jacobian : buffers.resist_jacobian;
        buffers.jacobian_pointers[s] = read && slot.value < values.size() ? values.data() + slot.value : sink;
    }
}

void load_pointer_jacobians(const LoadedOsdi& model, std::byte* model_data,
                            std::byte* instance_data, bool resist, bool react,
                            EvalBuffers& buffers) {
    // The pointers are the same for every device of the thread; only the
    // instance data they live in is new. Loading checked that every slot
    // lies inside instance data.
    double* const* pointers = buffers.jacobian_pointers.data();
    for (const JacobianPointerRun& run : model.jacobian_pointer_runs) {
        std::memcpy(instance_data + run.offset, pointers + run.first, run.count * sizeof(double*));
    }
    buffers.jacobian_sink[0] = 0.0;
    if (resist) {
        std::fill(buffers.resist_jacobian.begin(), buffers.resist_jacobian.end(), 0.0);
        model.load_jacobian_resist(instance_data, model_data);
    }
    if (react && model.load_jacobian_react != nullptr) {
        std::fill(buffers.react_jacobian.begin(), buffers.react_jacobian.end(), 0.0);
        model.load_jacobian_react(instance_data, model_data, 1.0);
    }
}

}  // namespace corvel

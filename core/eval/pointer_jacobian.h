// Jacobian values of a model that has no array writers (OSDI 0.3, and 0.4
// descriptors of 256 bytes): the model adds each value through a pointer the
// host stores in its instance data.
#pragma once

#include <cstddef>

#include "eval/eval_scratch.h"
#include "osdi/loaded_osdi.h"

namespace corvel {

// Once per thread and call, after the value buffers got their sizes: the
// pointer of every slot of the model's instance data (the entry's place in
// buffers.resist_jacobian / react_jacobian when the call reads that kind,
// else the sink), in the order of model.jacobian_pointer_slots.
void point_jacobian_targets(const LoadedOsdi& model, bool resist, bool react,
                            EvalBuffers& buffers);

// Per device: copies the prepared pointers into the instance data, zeroes
// the values the call reads, calls load_jacobian_resist (when `resist`) and
// load_jacobian_react with factor 1.0 (when `react` and the model has it),
// and so leaves the values of the entries flagged resistive / reactive, in
// entry order, in buffers.resist_jacobian / react_jacobian: exactly what the
// array writers give. Nothing else is touched per device.
void load_pointer_jacobians(const LoadedOsdi& model, std::byte* model_data,
                            std::byte* instance_data, bool resist, bool react,
                            EvalBuffers& buffers);

}  // namespace corvel

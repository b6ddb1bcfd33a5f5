// Jacobian values of a model that has no array writers (OSDI 0.3, and 0.4
// descriptors of 256 bytes): the model adds each value through a pointer the
// host stores in its instance data.
#pragma once

#include <cstddef>

#include "eval/eval_scratch.h"
#include "osdi/loaded_osdi.h"

namespace corvel {

// Points the instance's pointer table (one per Jacobian entry, and each
// entry's reactive pointer) at zeroed scratch in `buffers`, calls
// load_jacobian_resist (when `resist`) and load_jacobian_react with factor
// 1.0 (when `react` and the model has it), and leaves the values of the
// entries flagged resistive / reactive, in entry order, in
// buffers.resist_jacobian / react_jacobian: exactly what the array writers
// give.
void load_pointer_jacobians(const LoadedOsdi& model, std::byte* model_data,
                            std::byte* instance_data, bool resist, bool react,
                            EvalBuffers& buffers);

}  // namespace corvel

// Per-thread evaluation buffers. They grow to the largest model a thread has
// evaluated and never shrink, so a thread stops allocating once warmed up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "eval/setup_error.h"

namespace corvel {

// What the kernel works in for one device evaluation. The model calls fill
// these; the scatter into the caller's dense rows reads them afterwards.
struct EvalBuffers {
    std::vector<uint32_t> node_mapping;   // the instance's mapping, copied before eval
    std::vector<double> prev_solve;       // num_nodes + 1 (ground slot last)
    std::vector<double> resist_residual;  // num_nodes + 1
    std::vector<double> react_residual;   // num_nodes + 1
    std::vector<double> resist_jacobian;  // num_resist_jac
    std::vector<double> react_jacobian;   // num_react_jac
    std::vector<double> state;            // previous half, then next half
    std::vector<double> limit_rhs_resist; // num_nodes + 1 when limiting, else empty
    std::vector<double> limit_rhs_react;  // num_nodes + 1 when limiting, else empty
    // Pointer-loaded Jacobians: the pointers stored into each device's
    // instance data (set once per thread and call), and where the pointers
    // the call does not read lead.
    std::vector<double*> jacobian_pointers;
    std::vector<double> jacobian_sink;
};

struct EvalScratch {
    // A device's instance-data block. operator new's 16-byte alignment is
    // what a model's data blocks need.
    std::vector<std::byte> instance_buf;
    std::vector<int32_t> node_classes;  // device setup's working node map
    std::vector<SetupError> setup_errors;  // what one device's setup reported
    EvalBuffers buffers;
};

// This thread's scratch (created empty on first use, freed at thread exit).
EvalScratch& thread_scratch();

// Sets `buffer` to `size` zero bytes without giving back capacity.
void fill_zero(std::vector<std::byte>& buffer, size_t size);

}  // namespace corvel

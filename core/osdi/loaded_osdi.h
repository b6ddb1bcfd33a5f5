// The record of one loaded model: its open library, bound functions,
// descriptor values, load-time settings and the tables derived once at load
// so that setup and evaluation only index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "osdi/osdi_abi.h"
#include "osdi/osdi_layout.h"

namespace corvel {

// Serialises the core's calls into the dynamic loader (opening, binding and
// closing model libraries). glibc already serialises them internally, but
// under a lock that the thread sanitizer cannot see; taking our own makes
// the ordering visible. Loads are rare, so nothing waits on it for long.
std::mutex& loader_mutex();

struct LibraryCloser {
    void operator()(void* library) const noexcept;
};
using LibraryHandle = std::unique_ptr<void, LibraryCloser>;

struct NodePair {
    uint32_t first;
    uint32_t second;
};
static_assert(sizeof(NodePair) == 8, "copied out as two uint32 per pair");

// The texts of a parameter or operating-point variable record (valid UTF-8).
struct RecordTexts {
    std::vector<std::string> aliases;
    std::string units;
    std::string description;
};

// One noise source: its name and the node pair its current flows between
// (OSDI_GROUND for ground), as the descriptor gives them.
struct NoiseSource {
    std::string name;  // valid UTF-8
    NodePair nodes;
};

// One operating-point variable: OSDI id num_params + its index.
struct OpvarInfo {
    std::string name;
    RecordTexts texts;
    uint32_t flags = 0;
};

// One double* slot in a pointer-loading model's instance data: it points at
// the value of the `value`-th resistive (or, with `react`, reactive) entry
// in entry order, or at nothing the host reads (NO_VALUE): an entry the
// model may still add through but that carries no flag of that kind.
struct JacobianPointerSlot {
    static constexpr uint32_t NO_VALUE = 0xFFFFFFFFu;
    size_t offset = 0;
    uint32_t value = NO_VALUE;
    bool react = false;
};

// Slots [first, first + count) of jacobian_pointer_slots lie back to back
// from `offset` in instance data.
struct JacobianPointerRun {
    size_t offset = 0;
    size_t first = 0;
    size_t count = 0;
};

struct LoadedOsdi {
    // Library and binding.
    LibraryHandle library;
    OsdiLayout layout{};
    OsdiAccessFn access = nullptr;
    OsdiSetupModelFn setup_model = nullptr;
    OsdiSetupInstanceFn setup_instance = nullptr;
    OsdiEvalFn eval = nullptr;
    OsdiLoadFn load_residual_resist = nullptr;
    OsdiLoadFn load_residual_react = nullptr;  // may be null
    OsdiLoadFn load_limit_rhs_resist = nullptr;  // may be null
    OsdiLoadFn load_limit_rhs_react = nullptr;   // may be null
    OsdiLoadFn write_jacobian_array_resist = nullptr;
    OsdiLoadFn write_jacobian_array_react = nullptr;  // may be null
    OsdiGivenFlagFn given_flag_model = nullptr;
    OsdiGivenFlagFn given_flag_instance = nullptr;
    // Pointer loads (layout.jacobian_source): the resist one is always bound.
    OsdiLoadJacobianResistFn load_jacobian_resist = nullptr;
    OsdiLoadJacobianReactFn load_jacobian_react = nullptr;  // may be null
    OsdiLoadNoiseFn load_noise = nullptr;  // may be null (then noise evaluation is refused)

    // Values copied from the descriptor.
    size_t num_nodes = 0;
    size_t num_node_slots = 0;  // num_nodes + the ground slot
    uint32_t num_terminals = 0;
    size_t num_states = 0;
    size_t instance_size = 0;
    size_t model_size = 0;
    size_t node_mapping_offset = 0;
    size_t collapsed_offset = 0;
    uint32_t num_resist_jac = 0;
    uint32_t num_react_jac = 0;

    // Pointer loads: the table of one double* per Jacobian entry at
    // jacobian_ptr_resist_offset, each entry's reactive pointer offset
    // (OSDI_NO_OFFSET for none), and the entries flagged resistive and
    // reactive, in entry order.
    size_t jacobian_ptr_resist_offset = 0;
    std::vector<uint32_t> jacobian_react_ptr_offsets;
    std::vector<uint32_t> resist_entry_ids;
    std::vector<uint32_t> react_entry_ids;
    // The same pointers as the host stores them: every pointer slot of
    // instance data in offset order (the table's slots and the reactive
    // ones; a reactive pointer stored at a table slot replaces it), and the
    // runs of adjacent slots, so that a device's pointers are a few copies.
    std::vector<JacobianPointerSlot> jacobian_pointer_slots;
    std::vector<JacobianPointerRun> jacobian_pointer_runs;

    // Given by the caller at load.
    double temperature = 300.0;
    uint32_t analysis = 1;
    std::vector<std::string> sim_param_names;
    std::vector<char*> sim_param_name_ptrs;  // into sim_param_names, then null
    std::vector<double> sim_param_values;

    // Derived tables.
    std::string name;                     // valid UTF-8
    std::vector<std::string> node_names;  // one per node, terminals first; valid UTF-8
    std::vector<uint32_t> param_flags;
    std::vector<std::string> param_names;  // valid UTF-8
    std::vector<RecordTexts> param_texts;
    std::vector<OpvarInfo> opvars;
    std::vector<NoiseSource> noise_sources;
    std::vector<NodePair> noise_source_pairs;  // the sources' node pairs, for the pair query
    std::vector<NodePair> resist_jac_pairs;
    std::vector<NodePair> react_jac_pairs;
    std::vector<NodePair> collapsible_pairs;
    std::vector<uint8_t> resistive_mask;  // one 0/1 byte per node
    std::vector<int32_t> node_map;        // 0 .. num_nodes-1

    // Ids of the parameters a parameter row may set, per kind: real and
    // integer model parameters, and real and integer instance parameters.
    std::vector<uint32_t> settable_model_params;
    std::vector<uint32_t> settable_instance_params;

    // Dense cell (row * num_nodes + column) of each Jacobian pair for a
    // device that collapsed nothing, or NO_CELL for a pair outside the nodes.
    static constexpr size_t NO_CELL = SIZE_MAX;
    std::vector<size_t> resist_jac_cells;
    std::vector<size_t> react_jac_cells;

    // Evaluation flags word, fixed per model (see derived_tables.cpp).
    uint32_t eval_flags_full = 0;
    uint32_t eval_flags_residual = 0;
    bool reactive_enabled = false;
};

}  // namespace corvel

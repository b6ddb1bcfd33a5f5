/*
 * Turns the tables a descriptor points to into vectors held by the model, so names, parameters,
 * Jacobian pairs and noise sources can be looked up by index. The work runs in two stages: the
 * first helpers read the descriptor through the byte offsets and record sizes of model.layout, and
 * the later ones compute node maps, parameter lists, matrix cells and evaluation flags from what
 * the first stage stored. The Jacobian counts link the stages, since they may be replaced midway
 * and both the cells and the flags depend on them.
 */
#include "osdi/derived_tables.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "osdi/read_at.h"
#include "osdi/utf8.h"

namespace corvel {
namespace {

// The stride is the record size given by the layout, not a C++ sizeof, so one loop can walk tables
// of differing record sizes: index 3 with 24-byte records starts at byte 72. The index is not
// checked here; callers stay below the count they read.
const char* record_at(const void* table, size_t index, size_t record_size) {
    return static_cast<const char*>(table) + index * record_size;
}

// Names only describe the model to its users: a missing one reads as "".
std::string text_at(const char* text) { return text != nullptr ? utf8_lossy(text) : std::string(); }

// Relies on model.num_nodes being set already. With a null table the names stay empty, yet the
// vector still has one entry per node, so indexing by node holds.
void build_name_tables(const void* descriptor, LoadedOsdi& model) {
    const OsdiLayout& layout = model.layout;
    model.name = text_at(read_at<const char*>(descriptor, layout.name));
    const void* table = read_at<const void*>(descriptor, layout.nodes);
    model.node_names.assign(model.num_nodes, std::string());
    if (table == nullptr) return;
    for (size_t i = 0; i < model.num_nodes; ++i) {
        model.node_names[i] = text_at(read_at<const char*>(record_at(table, i, layout.node_size), 0));
    }
}

std::string text_at(const char* record, size_t offset) {
    return text_at(read_at<const char*>(record, offset));
}

// A record's aliases (the name list after its first entry), units and
// description; a null list or text reads as none.
RecordTexts record_texts(const char* record, const OsdiLayout& layout) {
    RecordTexts texts;
    const auto names = read_at<const char* const*>(record, 0);
    const uint32_t num_alias = read_at<uint32_t>(record, layout.param_opvar_num_alias);
    if (names != nullptr && names[0] != nullptr) {
        // Entry 0 is the main name, so aliases start at 1 and num_alias itself is included. A null
        // entry ends the list early: with num_alias 3 and names r, res, null, x only res is kept.
        for (uint32_t k = 1; k <= num_alias && names[k] != nullptr; ++k) {
            texts.aliases.push_back(utf8_lossy(names[k]));
        }
    }
    texts.units = text_at(record, layout.param_opvar_units);
    texts.description = text_at(record, layout.param_opvar_description);
    return texts;
}

std::string record_name(const char* record) {
    const auto names = read_at<const char* const*>(record, 0);
    return names != nullptr && names[0] != nullptr ? utf8_lossy(names[0]) : std::string();
}

// A null table makes both counts zero, so no record is read and the four vectors end up empty. The
// three parameter vectors share one index, the parameter's id.
void build_param_tables(const void* descriptor, LoadedOsdi& model) {
    const OsdiLayout& layout = model.layout;
    const void* table = read_at<const void*>(descriptor, layout.param_opvar);
    const uint32_t count = table != nullptr ? read_at<uint32_t>(descriptor, layout.num_params) : 0;
    const uint32_t num_opvars = table != nullptr ? read_at<uint32_t>(descriptor, layout.num_opvars) : 0;
    model.param_flags.resize(count);
    model.param_names.resize(count);
    model.param_texts.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        const char* record = record_at(table, i, layout.param_opvar_size);
        model.param_flags[i] = read_at<uint32_t>(record, layout.param_opvar_flags);
        model.param_names[i] = record_name(record);
        model.param_texts[i] = record_texts(record, layout);
    }
    // The operating-point variables' records follow the parameters'.
    model.opvars.resize(num_opvars);
    for (uint32_t k = 0; k < num_opvars; ++k) {
        // Opvar k sits at index count + k: with 5 parameters, opvar 0 is record 5. The sum is made
        // in size_t so that it cannot wrap at 32 bits.
        const char* record = record_at(table, size_t{count} + k, layout.param_opvar_size);
        model.opvars[k] = {record_name(record), record_texts(record, layout),
                           read_at<uint32_t>(record, layout.param_opvar_flags)};
    }
}

// Splits the entries by flag while keeping their order. An entry carrying both flags goes into
// both lists, and one with neither goes into none, so a position in a list is generally not the
// entry's index in the descriptor. The pairs are appended, so both lists must be empty on entry.
void build_jacobian_tables(const void* descriptor, LoadedOsdi& model) {
    const OsdiLayout& layout = model.layout;
    const uint32_t count = read_at<uint32_t>(descriptor, layout.num_jacobian_entries);
    const void* table = read_at<const void*>(descriptor, layout.jacobian_entries);
    for (uint32_t i = 0; i < count; ++i) {
        const char* entry = record_at(table, i, layout.jacobian_entry_size);
        const NodePair pair{read_at<uint32_t>(entry, 0), read_at<uint32_t>(entry, 4)};
        const uint32_t flags = read_at<uint32_t>(entry, layout.jacobian_entry_flags);
        if (flags & JACOBIAN_ENTRY_RESIST) model.resist_jac_pairs.push_back(pair);
        if (flags & JACOBIAN_ENTRY_REACT) model.react_jac_pairs.push_back(pair);
    }
}

void build_collapsible_pairs(const void* descriptor, LoadedOsdi& model) {
    const OsdiLayout& layout = model.layout;
    const uint32_t count = read_at<uint32_t>(descriptor, layout.num_collapsible);
    const void* table = read_at<const void*>(descriptor, layout.collapsible);
    model.collapsible_pairs.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        const char* pair = record_at(table, i, layout.node_pair_size);
        // The node numbers are stored as read, without a range check; build_node_tables compares
        // them with the node count before using them as indices.
        model.collapsible_pairs[i] = {read_at<uint32_t>(pair, 0), read_at<uint32_t>(pair, 4)};
    }
}

// A missing table reads as no sources: there is nothing to name them by.
void build_noise_sources(const void* descriptor, LoadedOsdi& model) {
    const OsdiLayout& layout = model.layout;
    const void* table = read_at<const void*>(descriptor, layout.noise_sources);
    const uint32_t count = table != nullptr ? read_at<uint32_t>(descriptor, layout.num_noise_src) : 0;
    model.noise_sources.resize(count);
    model.noise_source_pairs.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        const char* record = record_at(table, i, layout.noise_source_size);
        const NodePair pair{read_at<uint32_t>(record, layout.noise_source_nodes),
                            read_at<uint32_t>(record, layout.noise_source_nodes + 4)};
        // The same pair is stored in both vectors at the same index, so noise_source_pairs[i]
        // matches the named source i.
        model.noise_sources[i] = {text_at(read_at<const char*>(record, 0)), pair};
        model.noise_source_pairs[i] = pair;
    }
}

// Lists the ids of numeric parameters in ascending order; string parameters are in neither list.
// The first test compares the whole flags word and the second only its kind bits. A word whose
// kind bits equal PARA_KIND_INST cannot be below it, so no id lands in both lists.
void build_settable_params(LoadedOsdi& model) {
    for (uint32_t id = 0; id < model.param_flags.size(); ++id) {
        const uint32_t flags = model.param_flags[id];
        if ((flags & PARA_TYPE_MASK) == PARA_TYPE_STR) continue;
        if (flags < PARA_KIND_INST) model.settable_model_params.push_back(id);
        if ((flags & PARA_KIND_MASK) == PARA_KIND_INST) model.settable_instance_params.push_back(id);
    }
}

// Maps each pair to its row-major position in an n by n matrix: with n = 4, pair (2, 1) gives 2 *
// 4 + 1 = 9. A pair with a node outside the matrix still takes a slot, holding NO_CELL, so
// cells[i] keeps belonging to pairs[i].
std::vector<size_t> identity_cells(const std::vector<NodePair>& pairs, size_t n) {
    std::vector<size_t> cells;
    cells.reserve(pairs.size());
    for (const auto& [a, b] : pairs) {
        cells.push_back(a < n && b < n ? size_t{a} * n + b : LoadedOsdi::NO_CELL);
    }
    return cells;
}

// Must run after the Jacobian and collapsible pairs are read. The node map starts as the identity,
// each node standing for itself.
void build_node_tables(LoadedOsdi& model) {
    const size_t n = model.num_nodes;
    model.node_map.resize(n);
    for (size_t i = 0; i < n; ++i) model.node_map[i] = static_cast<int32_t>(i);

    model.resistive_mask.assign(n, 0);
    // Only the first node of a resistive entry, its matrix row, is marked: pair (0, 2) marks node
    // 0 and not node 2. The range test keeps a bad node number from writing past the mask.
    for (const NodePair& pair : model.resist_jac_pairs) {
        if (pair.first < n) model.resistive_mask[pair.first] = 1;
    }
    // Here both nodes are marked, even when neither has a resistive Jacobian entry.
    for (const NodePair& pair : model.collapsible_pairs) {
        if (pair.first < n) model.resistive_mask[pair.first] = 1;
        if (pair.second < n) model.resistive_mask[pair.second] = 1;
    }
}

// The flags word handed to eval: the analysis bits, then what to compute.
// The resistive residual is always requested, because a model whose
// resistive contribution does not depend on any voltage (an independent
// source) has a residual but no Jacobian entries.
void build_eval_flags(LoadedOsdi& model) {
    const OsdiLayout& layout = model.layout;
    // Analysis 0 selects DC and 1 selects AC, both with the static bit; every other value keeps
    // the transient bit alone.
    uint32_t analysis_bits = ANALYSIS_TRAN;
    if (model.analysis == 0) analysis_bits = ANALYSIS_DC | ANALYSIS_STATIC;
    if (model.analysis == 1) analysis_bits = ANALYSIS_AC | ANALYSIS_STATIC;

    // A DC analysis never requests reactive terms, whatever the model has. The count read here
    // must be the final one, which is why this function runs last.
    model.reactive_enabled = model.analysis != 0 && model.num_react_jac > 0;
    uint32_t residual = analysis_bits | layout.calc_resist_residual;
    uint32_t full = residual;
    // The resistive Jacobian is what sets the full word apart from the residual word; for a model
    // without resistive entries the two are equal.
    if (model.num_resist_jac > 0) full |= layout.calc_resist_jacobian;
    if (model.reactive_enabled) {
        // The reactive Jacobian is requested in residual-only mode too: a
        // model may compute its reactive residual only alongside it.
        const uint32_t react = layout.calc_react_residual | layout.calc_react_jacobian;
        residual |= react;
        full |= react;
    }
    model.eval_flags_full = full;
    model.eval_flags_residual = residual;
}

}  // namespace

// The order of calls matters: node tables need the Jacobian and collapsible pairs, settable
// parameters need the parameter flags, and the counts must be settled before the cells are cut and
// the flags built.
void build_derived_tables(const void* descriptor, LoadedOsdi& model) {
    build_name_tables(descriptor, model);
    build_param_tables(descriptor, model);
    build_jacobian_tables(descriptor, model);
    build_collapsible_pairs(descriptor, model);
    build_noise_sources(descriptor, model);
    build_node_tables(model);
    build_settable_params(model);
    // Without the descriptor's counts (pointer loads), the flagged entries
    // are the counts: they are what the loads give a value for.
    if (model.layout.jacobian_source == JacobianSource::POINTER_LOADS) {
        model.num_resist_jac = static_cast<uint32_t>(model.resist_jac_pairs.size());
        model.num_react_jac = static_cast<uint32_t>(model.react_jac_pairs.size());
    }
    // Pairs beyond the descriptor's own entry count get no value from the
    // model, so they get no cell either.
    model.resist_jac_cells = identity_cells(model.resist_jac_pairs, model.num_nodes);
    model.react_jac_cells = identity_cells(model.react_jac_pairs, model.num_nodes);
    // The minimum lets the resize shorten but never pad: 5 pairs with a count of 3 leave 3 cells,
    // and a count of 7 leaves 5. The pair lists keep their full length.
    model.resist_jac_cells.resize(std::min<size_t>(model.resist_jac_cells.size(), model.num_resist_jac));
    model.react_jac_cells.resize(std::min<size_t>(model.react_jac_cells.size(), model.num_react_jac));
    build_eval_flags(model);
}

}  // namespace corvel

/*
 * Describes the call signature of evaluation targets: which operands go in, which results come
 * out, and the element type and dimensions of each. A target is an id kind paired with an output
 * set; operand_slots and result_slots turn that pair plus the call options into an ordered list of
 * slots. Dimensions stay symbolic in those lists, and kSizing tells whether the number behind one
 * is read from an operand's shape or, through model_extent, from a loaded model. The tables are
 * constant and each slot list is built anew per call, so the functions here share no mutable
 * state.
 */
#include "eval_targets.h"

#include <iterator>

#include "corvel.h"
#include "eval/call_outputs.h"
#include "registry/registry.h"
#include "xla_handlers.h"

namespace corvel::targets {

namespace {

// Rows always come first. The rank of 2 makes the third extent mere filler, so read only as many
// extents as the rank says.
constexpr Slot matrix(Role role, Extent columns, ElementType type = ElementType::kF64) {
    return {role, type, 2, {Extent::kRows, columns, Extent::kRows}};
}

constexpr Slot jacobian(Role role) {
    return {role, ElementType::kF64, 3, {Extent::kRows, Extent::kNodes, Extent::kNodes}};
}

constexpr Slot vector(Role role, ElementType type, Extent length) {
    return {role, type, 1, {length, Extent::kRows, Extent::kRows}};
}

// Per row, per differentiated parameter, per node.
constexpr Slot sensitivities(Role role) {
    return {role, ElementType::kF64, 3, {Extent::kRows, Extent::kSensParams, Extent::kNodes}};
}

// Both sensitivity sets need the parameter ids as an operand and add the same two results, so this
// one test keeps the two lists in step.
constexpr bool has_sens(OutputSet outputs) {
    return outputs == OutputSet::sens || outputs == OutputSet::residual_sens;
}

// Appends at the current count, so the order of the add calls is the position order of operands or
// results. The capacity of Slots is not tested here and must cover the longest list.
constexpr void add(Slots& slots, const Slot& slot) { slots.slot[slots.count++] = slot; }

constexpr Slot kCurrents = matrix(Role::kCurrents, Extent::kNodes);
constexpr Slot kCharges = matrix(Role::kCharges, Extent::kNodes);
constexpr Slot kNewState = matrix(Role::kNewState, Extent::kStates);
constexpr Slot kStatus = vector(Role::kStatus, ElementType::kU32, Extent::kRows);

// Each row gives an extent, where its size comes from, and the operand role and dimension to read.
// Voltages of shape 8 by 4, for example, give 8 rows and 4 nodes. For the rows marked kModel the
// size comes from model_extent, which must have a case for each of them.
constexpr ExtentSizing kSizing[] = {
    {Extent::kIds, SizedBy::kOperand, Role::kIds, 0},
    {Extent::kRows, SizedBy::kOperand, Role::kVoltages, 0},
    {Extent::kNodes, SizedBy::kOperand, Role::kVoltages, 1},
    {Extent::kParams, SizedBy::kOperand, Role::kParams, 1},
    {Extent::kStates, SizedBy::kOperand, Role::kOldState, 1},
    {Extent::kFrequencies, SizedBy::kOperand, Role::kFrequencies, 0},
    {Extent::kOpvars, SizedBy::kOperand, Role::kOpvarIds, 0},
    {Extent::kSensParams, SizedBy::kOperand, Role::kSensParamIds, 0},
    {Extent::kResistPairs, SizedBy::kModel, Role::kIds, 0},
    {Extent::kReactPairs, SizedBy::kModel, Role::kIds, 0},
    {Extent::kNoiseSources, SizedBy::kModel, Role::kIds, 0},
};
// Only the number of rows is compared, so a new extent needs its own row above, not a second row
// for an old one.
static_assert(std::size(kSizing) == kNumExtents, "every extent is sized one way");

// Each entry keeps the symbol and the name as text, the two enumerators that select the slots, and
// the address of the symbol itself.
#define CORVEL_TARGET_ROW(symbol, name, ids, outputs) \
    {#symbol, #name, IdKind::ids, OutputSet::outputs, &symbol},
constexpr EvalTarget kTargets[] = {CORVEL_EVAL_TARGETS(CORVEL_TARGET_ROW)};
#undef CORVEL_TARGET_ROW

}  // namespace

// The span views a static table, so it stays valid for the whole run and the caller owns nothing.
std::span<const EvalTarget> eval_targets() { return kTargets; }

std::span<const ExtentSizing> extent_sizing() { return kSizing; }

// An id that finds no model yields 0, the same answer as a model with no such entries, so a caller
// that must tell the two apart has to look the model up itself.
size_t model_extent(Extent extent, uint32_t model_id) {
    const corvel::ModelLookup found = corvel::lookup_model(model_id);
    return found.model == nullptr ? 0 : model_extent(extent, *found.model);
}

size_t model_extent(Extent extent, const corvel::LoadedOsdi& model) {
    switch (extent) {
        case Extent::kResistPairs: return model.resist_jac_pairs.size();
        case Extent::kReactPairs: return model.react_jac_pairs.size();
        case Extent::kNoiseSources: return model.noise_sources.size();
        // Extents sized by an operand end here; their size is not a property of the model.
        default: return 0;
    }
}

// A model target with the opvar set and a temperature gets ids, opvar_ids, voltages, params,
// old_state, temperatures, in that order. The handle form has 64-bit ids and no params or
// temperatures.
Slots operand_slots(IdKind ids, OutputSet outputs, const CallOptions& options) {
    Slots slots;
    add(slots, vector(Role::kIds, ids == IdKind::kModel ? ElementType::kU32 : ElementType::kU64,
                      Extent::kIds));
    if (outputs == OutputSet::opvar) {
        add(slots, vector(Role::kOpvarIds, ElementType::kU32, Extent::kOpvars));
    }
    // The parameter ids are an operand, as the opvar ids are: one short
    // vector per call that the handler reads like any buffer; as a constant
    // of the trace it costs nothing per call.
    if (has_sens(outputs)) add(slots, vector(Role::kSensParamIds, ElementType::kU32, Extent::kSensParams));
    if (outputs == OutputSet::noise) {
        add(slots, vector(Role::kFrequencies, ElementType::kF64, Extent::kFrequencies));
    }
    add(slots, matrix(Role::kVoltages, Extent::kNodes));
    if (ids == IdKind::kModel) add(slots, matrix(Role::kParams, Extent::kParams));
    add(slots, matrix(Role::kOldState, Extent::kStates));
    // Operands of the options, after every slot of the target itself.
    if (options.time) add(slots, vector(Role::kTime, ElementType::kF64, Extent::kRows));
    // The temperature flag alone is not enough: a target that does not take the option keeps its
    // operand list unchanged.
    if (options.temperature && takes_option(ids, outputs, Option::kTemperature)) {
        add(slots, vector(Role::kTemperatures, ElementType::kF64, Extent::kRows));
    }
    return slots;
}

// A model target with the compact set and limiting on yields nine results: currents,
// resist_jacobian, charges, react_jacobian, new_state, node_mapping, status, limit_rhs_resist,
// limit_rhs_react. With residual_compact the two Jacobians drop out and the rest keep their order.
Slots result_slots(IdKind ids, OutputSet outputs, const CallOptions& options) {
    Slots slots;
    if (outputs == OutputSet::noise) {
        // Per row, per frequency, per noise source.
        add(slots, {Role::kNoiseDensities, ElementType::kF64, 3,
                    {Extent::kRows, Extent::kFrequencies, Extent::kNoiseSources}});
        // Noise shares none of the results below, so it leaves before the option results are
        // considered too.
        return slots;
    }
    const bool compact = outputs == OutputSet::compact || outputs == OutputSet::residual_compact;
    // Written as a list of exclusions: a newly added output set gets Jacobians unless it is named
    // here.
    const bool jacobians = outputs != OutputSet::residual && outputs != OutputSet::residual_compact &&
                           outputs != OutputSet::residual_sens;
    add(slots, kCurrents);
    if (jacobians) {
        // The compact form has one column per Jacobian pair of the model instead of a full
        // node-by-node block. With 3 rows, 4 nodes and 5 resistive pairs that is 3 by 5 rather
        // than 3 by 4 by 4.
        add(slots, compact ? matrix(Role::kResistJacobian, Extent::kResistPairs)
                           : jacobian(Role::kConductances));
    }
    add(slots, kCharges);
    if (jacobians) {
        add(slots, compact ? matrix(Role::kReactJacobian, Extent::kReactPairs)
                           : jacobian(Role::kCapacitances));
    }
    add(slots, kNewState);
    // A handle's node mapping is fixed at setup and read once, not per call.
    if (compact && ids == IdKind::kModel) {
        add(slots, matrix(Role::kNodeMapping, Extent::kNodes, ElementType::kS32));
    }
    if (outputs == OutputSet::opvar) add(slots, matrix(Role::kOpvars, Extent::kOpvars));
    // Opvar targets return dense Jacobians yet still carry a status, placed after their opvars.
    if (compact || outputs == OutputSet::opvar) add(slots, kStatus);
    if (has_sens(outputs)) {
        add(slots, sensitivities(Role::kCurrentSens));
        add(slots, sensitivities(Role::kChargeSens));
    }
    // Results of the options, after every slot of the target itself.
    if (options.limiting != CORVEL_LIMIT_OFF) {
        add(slots, matrix(Role::kLimitRhsResist, Extent::kNodes));
        add(slots, matrix(Role::kLimitRhsReact, Extent::kNodes));
    }
    return slots;
}

bool takes_option(IdKind ids, OutputSet outputs, Option option) {
    // Sensitivities step the devices' set-ups themselves: they take no
    // options yet. Noise is read at an operating point, where limiting has
    // no meaning (and no results to add).
    if (outputs == OutputSet::sens || outputs == OutputSet::residual_sens) return false;
    if (outputs == OutputSet::noise && option == Option::kLimiting) return false;
    // Temperature goes only with model ids; limiting and time reach this line for either id kind.
    // A handle target for noise thus takes time but neither limiting nor temperature.
    return option != Option::kTemperature || ids == IdKind::kModel;
}

// Sets a single option and leaves the others at the defaults of CallOptions.
CallOptions only(Option option) {
    CallOptions options;
    switch (option) {
        case Option::kLimiting: options.limiting = CORVEL_LIMIT_ON; break;
        case Option::kTime: options.time = true; break;
        case Option::kTemperature: options.temperature = true; break;
    }
    return options;
}

const char* option_name(Option option) {
    switch (option) {
        case Option::kLimiting: return "limiting";
        case Option::kTime: return "time";
        case Option::kTemperature: return "temperature";
    }
    // Reached only by a value outside the enumerators. The switch has no default label, so a
    // compiler that checks enum switches can point out a missing name; the other name functions
    // with a switch follow the same pattern.
    return "?";
}

// Some texts, such as "ids", "params" and "opvars", are also returned by extent_name, so the text
// alone does not tell a role from an extent.
const char* role_name(Role role) {
    switch (role) {
        case Role::kIds: return "ids";
        case Role::kOpvarIds: return "opvar_ids";
        case Role::kVoltages: return "voltages";
        case Role::kParams: return "params";
        case Role::kOldState: return "old_state";
        case Role::kCurrents: return "currents";
        case Role::kConductances: return "conductances";
        case Role::kCharges: return "charges";
        case Role::kCapacitances: return "capacitances";
        case Role::kResistJacobian: return "resist_jacobian";
        case Role::kReactJacobian: return "react_jacobian";
        case Role::kNewState: return "new_state";
        case Role::kNodeMapping: return "node_mapping";
        case Role::kStatus: return "status";
        case Role::kOpvars: return "opvars";
        case Role::kSensParamIds: return "sens_param_ids";
        case Role::kCurrentSens: return "current_sens";
        case Role::kChargeSens: return "charge_sens";
        case Role::kFrequencies: return "frequencies";
        case Role::kNoiseDensities: return "densities";
        case Role::kTime: return "time";
        case Role::kTemperatures: return "temperatures";
        case Role::kLimitRhsResist: return "limit_rhs_resist";
        case Role::kLimitRhsReact: return "limit_rhs_react";
    }
    return "?";
}

// The texts match NumPy's dtype names.
const char* element_type_name(ElementType type) {
    switch (type) {
        case ElementType::kF64: return "float64";
        case ElementType::kS32: return "int32";
        case ElementType::kU32: return "uint32";
        case ElementType::kU64: return "uint64";
    }
    return "?";
}

const char* extent_name(Extent extent) {
    switch (extent) {
        case Extent::kIds: return "ids";
        case Extent::kRows: return "rows";
        case Extent::kNodes: return "nodes";
        case Extent::kParams: return "params";
        case Extent::kStates: return "states";
        case Extent::kResistPairs: return "resist_pairs";
        case Extent::kReactPairs: return "react_pairs";
        case Extent::kOpvars: return "opvars";
        case Extent::kSensParams: return "sens_params";
        case Extent::kFrequencies: return "frequencies";
        case Extent::kNoiseSources: return "noise_sources";
    }
    return "?";
}

const char* id_kind_name(IdKind ids) { return ids == IdKind::kModel ? "model" : "handle"; }

// The qualifier selects the function of the enclosing namespace; unqualified lookup would find
// this function itself.
const char* output_set_name(OutputSet outputs) { return corvel::output_set_name(outputs); }

}  // namespace corvel::targets

// The one table of evaluation targets: every XLA handler the extension
// exports, by the kind of id it takes and the set of outputs it writes, with
// the operands and results each one has. The handlers (xla_handlers.cpp), the
// Python capsule functions and corvel.registrations() (module.cpp), the JAX
// layer's target registration and result types (through corvel.eval_targets())
// and the tests' lists of targets all come from it, so a new output set or id
// kind is one line here plus its slots in eval_targets.cpp.
//
// Evaluation options arrive as XLA FFI attributes of these same handlers:
// every handler decodes its attributes as one dictionary and refuses names it
// does not know. A static option (the limiting mode) is its attribute's
// value. A value that is traced under jit (the time of a transient step, a
// temperature per device) is no attribute, which would compile a new call
// per value: its attribute only declares that an operand carrying it
// follows. What an option adds, operands and results alike, is appended
// after the target's own slots, so a call without attributes has exactly
// the slots it had before options existed, for every target of the table.
#ifndef CORVEL_BINDINGS_EVAL_TARGETS_H
#define CORVEL_BINDINGS_EVAL_TARGETS_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "eval/output_sets.h"
#include "xla/ffi/api/c_api.h"

namespace corvel {
struct LoadedOsdi;
}

// X(handler symbol, Python capsule function, id kind, output set)
#define CORVEL_EVAL_TARGETS(X)                                                             \
    X(OsdiEvalCpu, batched_osdi_eval, kModel, dense)                                       \
    X(OsdiResidualEvalCpu, batched_osdi_residual_eval, kModel, residual)                   \
    X(OsdiEvalHandleCpu, batched_osdi_eval_handle, kHandle, dense)                         \
    X(OsdiResidualEvalHandleCpu, batched_osdi_residual_eval_handle, kHandle, residual)     \
    X(OsdiEvalCompactCpu, batched_osdi_eval_compact, kModel, compact)                      \
    X(OsdiResidualEvalCompactCpu, batched_osdi_residual_eval_compact, kModel,              \
      residual_compact)                                                                    \
    X(OsdiEvalHandleCompactCpu, batched_osdi_eval_handle_compact, kHandle, compact)        \
    X(OsdiResidualEvalHandleCompactCpu, batched_osdi_residual_eval_handle_compact, kHandle, \
      residual_compact)                                                                    \
    X(OsdiOpvarEvalCpu, batched_osdi_opvar_eval, kModel, opvar)                            \
    X(OsdiOpvarEvalHandleCpu, batched_osdi_opvar_eval_handle, kHandle, opvar)              \
    X(OsdiSensEvalCpu, batched_osdi_sens_eval, kModel, sens)                               \
    X(OsdiResidualSensEvalCpu, batched_osdi_residual_sens_eval, kModel, residual_sens)     \
    X(OsdiSensEvalHandleCpu, batched_osdi_sens_eval_handle, kHandle, sens)                 \
    X(OsdiResidualSensEvalHandleCpu, batched_osdi_residual_sens_eval_handle, kHandle,      \
      residual_sens)                                                                       \
    X(OsdiNoiseEvalCpu, batched_osdi_noise_eval, kModel, noise)                            \
    X(OsdiNoiseEvalHandleCpu, batched_osdi_noise_eval_handle, kHandle, noise)

namespace corvel::targets {

// Model ids (uint32, one per call) or handle ids (uint64, one or more).
enum class IdKind : uint8_t { kModel, kHandle };

// What a call computes and writes: the core's list of output sets.
using OutputSet = corvel::OutputKind;

enum class ElementType : uint8_t { kF64, kS32, kU32, kU64 };

// The size symbols extents are given in; the call's own sizes resolve them.
enum class Extent : uint8_t {
    kIds,          // the id operand's length
    kRows,         // voltage rows
    kNodes,        // every node of the model: the voltage row width
    kParams,       // parameter row width (direct evaluation)
    kStates,       // state row width
    kResistPairs,  // the model's resistive Jacobian entries
    kReactPairs,   // the model's reactive Jacobian entries
    kOpvars,       // operating-point variables asked for
    kSensParams,   // parameters differentiated with respect to
    kFrequencies,  // frequencies of a noise evaluation
    kNoiseSources, // the model's noise sources
};
constexpr size_t kNumExtents = static_cast<size_t>(Extent::kNoiseSources) + 1;

// What a buffer holds; an operand or result slot names one of these.
enum class Role : uint8_t {
    kIds,
    kOpvarIds,
    kVoltages,
    kParams,
    kOldState,
    kCurrents,
    kConductances,
    kCharges,
    kCapacitances,
    kResistJacobian,
    kReactJacobian,
    kNewState,
    kNodeMapping,
    kStatus,
    kOpvars,
    kSensParamIds,
    kCurrentSens,
    kChargeSens,
    kFrequencies,
    kNoiseDensities,
    kTime,
    kTemperatures,
    kLimitRhsResist,
    kLimitRhsReact,
};
constexpr size_t kNumRoles = static_cast<size_t>(Role::kLimitRhsReact) + 1;

// How a call's extent is sized: the length of an axis of one of its
// operands (the element count for the ids), or a count its model gives. The
// handlers resolve a call's sizes by this table, and Python reads it
// (corvel.extent_sizing()) to size the results it asks for.
enum class SizedBy : uint8_t { kOperand, kModel };
struct ExtentSizing {
    Extent extent;
    SizedBy by;
    Role operand;  // kOperand: the operand
    uint8_t axis;  // and its axis
};

// Every extent, in the order a call resolves them (and refuses the first
// operand that does not fit).
std::span<const ExtentSizing> extent_sizing();
// An extent the model sizes, for a model id (0 for an unknown one), or for
// a model the caller has resolved already.
size_t model_extent(Extent extent, uint32_t model_id);
size_t model_extent(Extent extent, const corvel::LoadedOsdi& model);

// The evaluation options, each an attribute of the handlers.
enum class Option : uint8_t {
    kLimiting,     // 0 off, 1 on, 2 first iteration; on adds the limit right-hand sides
    kTime,         // 1: a time operand follows (float64, one per row)
    kTemperature,  // 1: a temperature operand follows (float64 kelvin, one per row)
};
constexpr size_t kNumOptions = static_cast<size_t>(Option::kTemperature) + 1;

// The options of one call, as its attributes give them; the defaults are a
// call without attributes.
struct CallOptions {
    uint8_t limiting = CORVEL_LIMIT_OFF;
    bool time = false;
    bool temperature = false;
};

struct Slot {
    Role role;
    ElementType type;
    uint8_t rank;
    Extent extents[3];
};

// A slot list: at most twelve slots, in call order.
struct Slots {
    Slot slot[12];
    size_t count = 0;

    const Slot* begin() const { return slot; }
    const Slot* end() const { return slot + count; }
    size_t size() const { return count; }
    const Slot& operator[](size_t i) const { return slot[i]; }
};

struct EvalTarget {
    const char* symbol;  // the exported handler ("OsdiEvalCpu")
    const char* name;    // the Python capsule function ("batched_osdi_eval")
    IdKind ids;
    OutputSet outputs;
    XLA_FFI_Handler* handler;
};

// Every target, in the order of CORVEL_EVAL_TARGETS.
std::span<const EvalTarget> eval_targets();

// The operands and results of a target called with `options`, in call order.
Slots operand_slots(IdKind ids, OutputSet outputs, const CallOptions& options = {});
Slots result_slots(IdKind ids, OutputSet outputs, const CallOptions& options = {});

// Whether a target takes an option: a handle's devices have their
// temperatures from setup, so only direct evaluation takes per-row ones.
bool takes_option(IdKind ids, OutputSet outputs, Option option);
// The options with just `option` set (to its first non-default value).
CallOptions only(Option option);

// Names used in messages and in the Python description of the table.
const char* role_name(Role role);
const char* element_type_name(ElementType type);
const char* extent_name(Extent extent);
const char* id_kind_name(IdKind ids);
const char* output_set_name(OutputSet outputs);
const char* option_name(Option option);

}  // namespace corvel::targets

#endif  // CORVEL_BINDINGS_EVAL_TARGETS_H

// The output sets an evaluation can compute, listed once: the core's
// OutputKind, the C interface's numbers (CORVEL_OUTPUTS_*), the names the
// Python module and the JAX layer use, and the XLA targets' table
// (bindings) all come from this list.
#pragma once

#include <cstdint>
#include <iterator>
#include <span>

#include "corvel_constants.h"

// X(enumerator, number, name)
#define CORVEL_OUTPUT_SETS(X)                                          \
    X(kDense, CORVEL_OUTPUTS_DENSE, "dense")                           \
    X(kResidual, CORVEL_OUTPUTS_RESIDUAL, "residual")                  \
    X(kCompact, CORVEL_OUTPUTS_COMPACT, "compact")                     \
    X(kResidualCompact, CORVEL_OUTPUTS_RESIDUAL_COMPACT, "residual_compact") \
    X(kOperatingPoint, CORVEL_OUTPUTS_OPVAR, "opvar")                  \
    X(kDenseSens, CORVEL_OUTPUTS_SENS, "sens")                         \
    X(kResidualSens, CORVEL_OUTPUTS_RESIDUAL_SENS, "residual_sens")    \
    X(kNoise, CORVEL_OUTPUTS_NOISE, "noise")

namespace corvel {

#define CORVEL_OUTPUT_KIND(kind, number, name) kind = number,
enum class OutputKind : uint32_t { CORVEL_OUTPUT_SETS(CORVEL_OUTPUT_KIND) };
#undef CORVEL_OUTPUT_KIND

struct OutputSetEntry {
    OutputKind kind;
    const char* name;
};

#define CORVEL_OUTPUT_ENTRY(kind, number, name) {OutputKind::kind, name},
inline constexpr OutputSetEntry kOutputSets[] = {CORVEL_OUTPUT_SETS(CORVEL_OUTPUT_ENTRY)};
#undef CORVEL_OUTPUT_ENTRY

// Numbered 0, 1, ... in list order: a number indexes kOutputSets.
consteval bool output_sets_numbered_in_order() {
    uint32_t expected = 0;
    for (const OutputSetEntry& entry : kOutputSets) {
        if (static_cast<uint32_t>(entry.kind) != expected++) return false;
    }
    return true;
}
static_assert(output_sets_numbered_in_order());

inline constexpr std::span<const OutputSetEntry> output_sets() { return kOutputSets; }

// The set's name ("dense", "opvar", ...).
inline constexpr const char* output_set_name(OutputKind kind) {
    return kOutputSets[static_cast<uint32_t>(kind)].name;
}

// Whether `number` is an output set.
inline constexpr bool is_output_set(uint32_t number) { return number < std::size(kOutputSets); }

}  // namespace corvel

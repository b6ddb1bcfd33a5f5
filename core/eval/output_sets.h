// The output sets an evaluation can compute, as the core sees them: the
// list itself lives in the C interface's constants (CORVEL_OUTPUT_SETS in
// corvel_constants.h), which gives each set its number; OutputKind and the
// names the Python module, the JAX layer and the XLA targets' table use are
// generated from it here.
#pragma once

#include <cstdint>
#include <iterator>
#include <span>

#include "corvel_constants.h"

namespace corvel {

// Each enumerator is the set's name, its value the set's C number.
#define CORVEL_OUTPUT_KIND(NAME, name) name = CORVEL_OUTPUTS_##NAME,
enum class OutputKind : uint32_t { CORVEL_OUTPUT_SETS(CORVEL_OUTPUT_KIND) };
#undef CORVEL_OUTPUT_KIND

struct OutputSetEntry {
    OutputKind kind;
    const char* name;
};

// In number order, as the list numbers the sets: a number indexes this table.
#define CORVEL_OUTPUT_ENTRY(NAME, name) {OutputKind::name, #name},
inline constexpr OutputSetEntry kOutputSets[] = {CORVEL_OUTPUT_SETS(CORVEL_OUTPUT_ENTRY)};
#undef CORVEL_OUTPUT_ENTRY

inline constexpr std::span<const OutputSetEntry> output_sets() { return kOutputSets; }

// The set's name ("dense", "opvar", ...).
inline constexpr const char* output_set_name(OutputKind kind) {
    return kOutputSets[static_cast<uint32_t>(kind)].name;
}

// Whether `number` is an output set.
inline constexpr bool is_output_set(uint32_t number) { return number < std::size(kOutputSets); }

}  // namespace corvel

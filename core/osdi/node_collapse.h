// Merging collapsed node pairs into node classes.
#pragma once

#include <cstdint>
#include <span>

namespace corvel {

// Class label of ground in a working node map.
inline constexpr int32_t GROUND_CLASS = -1;

// Starts `classes` as the identity 0, 1, ..., n-1.
void reset_node_classes(std::span<int32_t> classes);

// Merges the classes of nodes `a` and `b` (0xFFFFFFFF is ground): every entry
// labelled with the larger label takes the smaller one, so each class ends up
// labelled with its smallest node, or -1 if it holds ground, whatever the
// order of the merges. A node that is neither a valid index nor ground makes
// the pair ignored; returns whether it was merged.
bool merge_node_pair(std::span<int32_t> classes, uint32_t a, uint32_t b);

}  // namespace corvel

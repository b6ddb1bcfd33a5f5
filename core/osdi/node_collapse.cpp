/*
 * Keeps a flat array of class labels, one per node, and merges classes by relabelling.
 */
#include "osdi/node_collapse.h"

#include <algorithm>

#include "osdi/osdi_abi.h"

namespace corvel {

void reset_node_classes(std::span<int32_t> classes) {
    for (size_t i = 0; i < classes.size(); ++i) classes[i] = static_cast<int32_t>(i);
}

bool merge_node_pair(std::span<int32_t> classes, uint32_t a, uint32_t b) {
    const auto label = [&](uint32_t node, int32_t& out) {
        if (node == OSDI_GROUND) {
            out = GROUND_CLASS;
            return true;
        }
        if (node >= classes.size()) return false;
        out = classes[node];
        return true;
    };
    int32_t ra = 0, rb = 0;
    // Both labels are resolved before any write, so a rejected pair leaves the classes untouched.
    if (!label(a, ra) || !label(b, rb)) return false;
    const int32_t lo = std::min(ra, rb);
    const int32_t hi = std::max(ra, rb);
    // From 0 1 2 3, merging 3 with 1 gives 0 1 2 1.
    if (lo != hi) std::replace(classes.begin(), classes.end(), hi, lo);
    return true;
}

}  // namespace corvel

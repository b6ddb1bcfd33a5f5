/*
 * Groups devices by comparing their parameter rows, first with the row just before, then through a
 * hash table of the cards found so far. A digest only narrows the search; the full comparison
 * decides. The stride and the block digest serve the set-up blocks that the cards share.
 */
#include "eval/model_cards.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <unordered_map>

#include "common/parallel.h"

namespace corvel {
namespace {

constexpr size_t CACHE_LINE = 64;

// Compares bits, so 0.0 and -0.0 count as different values, while NaNs match whatever their
// payload.
bool same_value(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

ModelCards group_model_cards(const std::vector<uint32_t>& model_param_ids, const double* params,
                             size_t num_devices, size_t num_params, bool parallel) {
    ModelCards cards;
    cards.card_of_device.resize(num_devices);
    const auto row = [&](size_t d) { return params + d * num_params; };
    const auto same_card = [&](size_t a, size_t b) {
        for (const uint32_t id : model_param_ids) {
            if (id < num_params && !same_value(row(a)[id], row(b)[id])) return false;
        }
        return true;
    };
    const auto digest = [&](size_t d) {
        size_t h = 0;
        for (const uint32_t id : model_param_ids) {
            if (id >= num_params) continue;
            const double v = row(d)[id];
            uint64_t bits = 0;
            // NaN keeps zero bits here, so rows that same_card finds equal get equal digests. It
            // then collides with 0.0, which same_card tells apart.
            if (!std::isnan(v)) std::memcpy(&bits, &v, sizeof bits);
            h = h * 1099511628211u ^ std::hash<uint64_t>{}(bits);
        }
        return h;
    };
    // Rows of one card usually follow each other: compare every row with the
    // one before it (independently, so on the pool when asked), then hash
    // only the rows that start a new run.
    std::vector<uint8_t> starts_run(num_devices);
    // One byte per flag lets chunks write neighbouring entries at once, which packed bits would
    // not.
    for_each_chunk(num_devices, parallel, [&](size_t begin, size_t end) {
        for (size_t d = begin; d < end; ++d) starts_run[d] = d == 0 || !same_card(d, d - 1);
    });
    std::unordered_multimap<size_t, uint32_t> by_digest;
    // Serial and in device order, since a run copies its predecessor's card. Rows A A B A give
    // cards 0 0 1 0 and first devices 0 and 2.
    for (size_t d = 0; d < num_devices; ++d) {
        if (!starts_run[d]) {
            cards.card_of_device[d] = cards.card_of_device[d - 1];
            continue;
        }
        const size_t h = digest(d);
        uint32_t found = UINT32_MAX;
        const auto [begin, end] = by_digest.equal_range(h);
        for (auto it = begin; it != end; ++it) {
            if (same_card(d, cards.first_device[it->second])) {
                found = it->second;
                break;
            }
        }
        if (found == UINT32_MAX) {
            found = static_cast<uint32_t>(cards.first_device.size());
            cards.first_device.push_back(d);
            by_digest.emplace(h, found);
        }
        cards.card_of_device[d] = found;
    }
    return cards;
}

// 130 bytes become 192, and 128 stay 128.
size_t model_block_stride(size_t model_size) {
    return (model_size + CACHE_LINE - 1) / CACHE_LINE * CACHE_LINE;
}

uint64_t model_blocks_digest(std::span<const std::byte> blocks) {
    uint64_t h = 14695981039346656037u;
    for (const std::byte b : blocks) h = (h ^ static_cast<uint8_t>(b)) * 1099511628211u;
    return h;
}

}  // namespace corvel

// Grouping the devices of a batch by their model parameters: devices with
// equal model-kind values (one model card, the common case) share one
// set-up model block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvel {

struct ModelCards {
    std::vector<uint32_t> card_of_device;  // one entry per device
    std::vector<size_t> first_device;      // per card: the device its values come from
};

// Two parameter rows belong to one card when every listed model parameter id
// below `num_params` holds the same bits in both, or NaN (not given) in both.
// `parallel` compares neighbouring rows on the pool; the result is the same.
ModelCards group_model_cards(const std::vector<uint32_t>& model_param_ids, const double* params,
                             size_t num_devices, size_t num_params, bool parallel);

// The distance between model blocks laid out one after another: the block
// size rounded up to a cache line, so blocks never share one.
size_t model_block_stride(size_t model_size);

// FNV-1a over shared model blocks: debug builds compare it before and after
// evaluating, to catch a model that writes the model data its devices share.
uint64_t model_blocks_digest(std::span<const std::byte> blocks);

}  // namespace corvel

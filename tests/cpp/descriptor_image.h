// A V04 descriptor laid out in memory by a test, with only what the derived
// tables are built from, for tables no test model library would produce.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "osdi/derived_tables.h"
#include "osdi/osdi_layout.h"
#include "registry/registry.h"

namespace corvel_test {

// Node counts, the Jacobian entry table (with the resistive and reactive
// entry counts a library states for it), the collapsible pairs, the
// parameter records and, optionally, the model name and node names. Offsets
// are those of the OSDI 0.4 descriptor.
class DescriptorImage {
public:
    struct Entry {
        uint32_t row, column, flags;
    };
    struct Param {
        const char* const* names;
        uint32_t flags;
    };

    DescriptorImage(uint32_t nodes, uint32_t terminals, std::vector<Entry> entries,
                    std::vector<std::pair<uint32_t, uint32_t>> pairs, std::vector<Param> params,
                    const char* name = nullptr, std::vector<const char*> node_names = {})
        : nodes_(nodes), terminals_(terminals) {
        for (const char* node : node_names) {
            std::array<unsigned char, 48> record{};
            std::memcpy(record.data(), &node, sizeof node);
            nodes_table_.push_back(record);
        }
        put<const char*>(0, name);
        put<const void*>(16, nodes_table_.empty() ? nullptr : nodes_table_.data());
        for (const Entry& e : entries) {
            jacobian_.push_back({e.row, e.column, 0xFFFFFFFFu, e.flags});
            if (e.flags & 0x4) ++num_resist_;
            if (e.flags & 0x8) ++num_react_;
        }
        for (const auto& [a, b] : pairs) pairs_.push_back({a, b});
        for (const Param& p : params) {
            std::array<unsigned char, 40> record{};
            std::memcpy(record.data(), &p.names, sizeof p.names);
            std::memcpy(record.data() + 32, &p.flags, sizeof p.flags);
            params_.push_back(record);
        }
        put<uint32_t>(8, nodes_);
        put<uint32_t>(12, terminals_);
        put<uint32_t>(24, static_cast<uint32_t>(jacobian_.size()));
        put<const void*>(32, jacobian_.empty() ? nullptr : jacobian_.data());
        put<uint32_t>(40, static_cast<uint32_t>(pairs_.size()));
        put<const void*>(48, pairs_.empty() ? nullptr : pairs_.data());
        put<uint32_t>(76, static_cast<uint32_t>(params_.size()));
        put<const void*>(88, params_.empty() ? nullptr : params_.data());
        put<uint32_t>(256, num_resist_);
        put<uint32_t>(260, num_react_);
    }

    // Builds the model's tables the way a load does after binding, and
    // registers the record (which has no library and no functions); returns
    // its id.
    uint32_t register_model(uint32_t analysis = 1) const {
        auto model = std::make_unique<corvel::LoadedOsdi>();
        model->layout = corvel::V04;
        model->num_nodes = nodes_;
        model->num_node_slots = nodes_ + 1;
        model->num_terminals = terminals_;
        model->num_resist_jac = num_resist_;
        model->num_react_jac = num_react_;
        model->analysis = analysis;
        corvel::build_derived_tables(bytes_.data(), *model);
        return corvel::register_model(std::move(model)).value_or(0);
    }

private:
    template <class T>
    void put(size_t offset, T value) {
        std::memcpy(bytes_.data() + offset, &value, sizeof value);
    }

    uint32_t nodes_, terminals_;
    uint32_t num_resist_ = 0, num_react_ = 0;
    alignas(8) std::array<unsigned char, 360> bytes_{};
    std::vector<std::array<uint32_t, 4>> jacobian_;
    std::vector<std::array<uint32_t, 2>> pairs_;
    std::vector<std::array<unsigned char, 40>> params_;
    std::vector<std::array<unsigned char, 48>> nodes_table_;
};

}  // namespace corvel_test

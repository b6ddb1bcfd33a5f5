/*
 * Builds a text dump of one model's structure and writes it to standard output. The sections are
 * appended in a fixed order to a single Report: sizes, parameter flags, node map, Jacobian pairs,
 * collapsible pairs, then the noise sources and record texts, which are left out when a model has
 * none. The collapsed node map is worked out once and then gives both the slot count and the slots
 * by which the resistive and reactive entries are filtered. An unknown id is refused before any
 * text is built.
 */
#include "introspect/model_report.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "common/diagnostics.h"
#include "osdi/node_collapse.h"
#include "registry/registry.h"

namespace corvel {
namespace {

// The headings spell these limits out as "first 20 of" and "first 16 of", so a changed limit needs
// its heading text changed too.
constexpr size_t PARAMS_LISTED = 20;
constexpr size_t RESIST_PAIRS_LISTED = 16;

// The kind sits in the top two bits, so the shift leaves 0 to 3 and cannot leave the table:
// 0x40000000 >> 30 is 1, "INST".
const char* kind_name(uint32_t flags) {
    static constexpr const char* names[] = {"MODEL", "INST", "OPVAR", "?"};
    return names[flags >> 30];
}

// The table has four entries, so this relies on the mask leaving no value above 3.
const char* type_name(uint32_t flags) {
    static constexpr const char* names[] = {"REAL", "INT", "STR", "?"};
    return names[flags & PARA_TYPE_MASK];
}

// Collects the report in one string. Parts are text or integers; a floating-point part does not
// compile, since the number overload takes integral types alone.
class Report {
public:
    // The comma fold appends the parts strictly left to right, then ends the line. A part that
    // begins with "\n" puts a blank line ahead of its section.
    template <class... Parts>
    void line(const Parts&... parts) {
        (append(parts), ...);
        text_.push_back('\n');
    }
    // Moves the text out, so this must be the last use of the report.
    std::string take() { return std::move(text_); }

private:
    void append(std::string_view s) { text_.append(s); }
    void append(const char* s) { text_.append(s); }
    void append(const std::string& s) { text_.append(s); }
    template <class N>
        requires std::is_integral_v<N>
    void append(N n) { text_.append(std::to_string(n)); }
    std::string text_;
};

// The width is a minimum, not a limit: at width 3, 7 becomes "  7" and 1234 stays "1234". The
// buffer holds a 64-bit value's 20 digits, but a width above 31 would be cut off.
std::string padded(size_t value, int width) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%*zu", width, value);
    return buffer;
}

std::string hex8(uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%08x", value);
    return buffer;
}

// Gives "[0, 1, 1]" for three values and "[]" for none.
std::string list_text(const std::vector<int32_t>& values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(values[i]);
    }
    return text + "]";
}

const char* node_label(uint32_t node, uint32_t num_terminals) {
    return node < num_terminals ? "terminal" : "internal";
}

void param_section(Report& out, const LoadedOsdi& model) {
    const auto& flags = model.param_flags;
    out.line("\n  param_flags (first 20 of ", flags.size(), "):");
    for (size_t k = 0; k < std::min(PARAMS_LISTED, flags.size()); ++k) {
        out.line("    [", padded(k, 3), "] flags=0x", hex8(flags[k]), "  kind=", kind_name(flags[k]),
                 "  ty=", type_name(flags[k]));
    }
    // The tally runs over all the flags, not just the listed ones, and is printed only when the
    // list was cut short.
    if (flags.size() > PARAMS_LISTED) {
        size_t per_kind[4] = {};
        for (uint32_t f : flags) ++per_kind[f >> 30];
        out.line("    ... (", flags.size(), " total: ", per_kind[0], " MODEL, ", per_kind[1],
                 " INST, ", per_kind[2], " OPVAR)");
    }
}

// A Jacobian entry whose collapsed row and column both land on terminals.
struct TerminalEntry {
    // Position in the full Jacobian list, kept because filtering drops the entries between.
    size_t index;
    NodePair nodes;
    int32_t row_slot;
    int32_t column_slot;
};

// Keeps the entries whose two nodes both map to a terminal's slot. With 2 terminals and the map
// [0, 1, 1], entry (2, 0) lands on slots (1, 0) and is kept, although node 2 is itself internal.
std::vector<TerminalEntry> terminal_entries(const std::vector<NodePair>& pairs,
                                            const std::vector<int32_t>& map,
                                            uint32_t num_terminals) {
    // A node number past the map has no slot; the -1 makes on_terminal reject its entry instead of
    // reading out of bounds.
    const auto slot = [&](uint32_t node) { return node < map.size() ? map[node] : -1; };
    const auto on_terminal = [&](int32_t s) { return s >= 0 && static_cast<uint32_t>(s) < num_terminals; };
    std::vector<TerminalEntry> kept;
    for (size_t k = 0; k < pairs.size(); ++k) {
        const int32_t ra = slot(pairs[k].first), rb = slot(pairs[k].second);
        if (on_terminal(ra) && on_terminal(rb)) kept.push_back({k, pairs[k], ra, rb});
    }
    return kept;
}

void print_terminal_entries(Report& out, const char* label, const std::vector<TerminalEntry>& entries) {
    for (const TerminalEntry& e : entries) {
        out.line("    ", label, "[", e.index, "] (", e.nodes.first, ",", e.nodes.second, ") \u2192 slot (",
                 e.row_slot, ",", e.column_slot, ")");
    }
}

// Empty texts leave no trace in the line. Record 3 named "vth" with aliases "vt" and "vto", units
// "V" and description "Threshold" gives "[  3] vth (aliases vt, vto) [V] Threshold" after the
// indent.
std::string record_line(size_t k, const std::string& name, const RecordTexts& texts) {
    std::string line = "    [" + padded(k, 3) + "] " + name;
    for (size_t a = 0; a < texts.aliases.size(); ++a) {
        line += (a == 0 ? " (aliases " : ", ") + texts.aliases[a];
    }
    if (!texts.aliases.empty()) line += ")";
    if (!texts.units.empty()) line += " [" + texts.units + "]";
    if (!texts.description.empty()) line += " " + texts.description;
    return line;
}

bool has_texts(const RecordTexts& t) {
    return !t.aliases.empty() || !t.units.empty() || !t.description.empty();
}

// What the parameter and operating-point variable records say for a user:
// printed only for a model whose records carry aliases, units or
// descriptions, or that has operating-point variables.
void texts_section(Report& out, const LoadedOsdi& model) {
    const bool any_param_texts = std::any_of(model.param_texts.begin(), model.param_texts.end(), has_texts);
    if (!any_param_texts && model.opvars.empty()) return;
    std::string nodes;
    for (size_t i = 0; i < model.node_names.size(); ++i) nodes += (i > 0 ? ", " : "") + model.node_names[i];
    out.line("\n  model '", model.name, "' (OSDI 0.", model.layout.version, "), nodes: ", nodes,
             " (first ", model.num_terminals, " are terminals)");
    const size_t count = model.param_names.size();
    out.line("\n  parameters (first 20 of ", count, "):");
    // Names and texts are read by the same index, so param_texts needs an entry for every name
    // listed here.
    for (size_t k = 0; k < std::min(PARAMS_LISTED, count); ++k) {
        out.line(record_line(k, model.param_names[k], model.param_texts[k]));
    }
    out.line("\n  opvars (", model.opvars.size(), "):");
    for (size_t k = 0; k < model.opvars.size(); ++k) {
        out.line(record_line(k, model.opvars[k].name, model.opvars[k].texts));
    }
}

// A node of a noise source's pair: its name, or "gnd" for ground.
std::string noise_node(const LoadedOsdi& model, uint32_t node) {
    // Ground is tested first because it is a marker, not an index into the names. Another number
    // without a name is still shown, as in "7 ?".
    if (node == OSDI_GROUND) return "gnd";
    const std::string name = node < model.node_names.size() ? model.node_names[node] : "?";
    return std::to_string(node) + " " + name;
}

// Printed only for a model that has noise sources.
void noise_section(Report& out, const LoadedOsdi& model) {
    if (model.noise_sources.empty()) return;
    out.line("\n  noise_sources (", model.noise_sources.size(), "):");
    for (size_t k = 0; k < model.noise_sources.size(); ++k) {
        const NoiseSource& source = model.noise_sources[k];
        out.line("    [", padded(k, 3), "] ", source.name, " (", noise_node(model, source.nodes.first), ", ",
                 noise_node(model, source.nodes.second), ")");
    }
}

}  // namespace

// The reset has to come first, since each merge works on the classes already in the map. The
// bounds test is what leaves out pairs with ground and keeps both indices inside the map.
std::vector<int32_t> report_node_map(const LoadedOsdi& model) {
    std::vector<int32_t> map(model.num_nodes);
    reset_node_classes(map);
    for (const NodePair& pair : model.collapsible_pairs) {
        if (pair.first < model.num_nodes && pair.second < model.num_nodes) {
            merge_node_pair(map, pair.first, pair.second);
        }
    }
    return map;
}

std::string format_model_report(uint32_t model_id, const LoadedOsdi& model) {
    Report out;
    out.line("\n=== Model ", model_id, " ===");
    out.line("  num_nodes=", model.num_nodes, " num_terminals=", model.num_terminals);
    out.line("  instance_size=", model.instance_size, " model_size=", model.model_size);
    out.line("  node_map_off=", model.node_mapping_offset);
    out.line("  num_resist_jac=", model.num_resist_jac, " num_react_jac=", model.num_react_jac);

    param_section(out, model);

    const std::vector<int32_t> map = report_node_map(model);
    // Slots count from 0, so the highest one plus 1 is their number: [0, 1, 1, 2] gives 3. The
    // test for an empty map keeps the end iterator that max_element would return from being
    // dereferenced.
    const size_t num_slots =
        map.empty() ? model.num_nodes : static_cast<size_t>(*std::max_element(map.begin(), map.end())) + 1;
    out.line("\n  node_map after collapsing: ", list_text(map));
    out.line("  num_slots=", num_slots);

    const auto& resist = model.resist_jac_pairs;
    out.line("\n  resist_jac_pairs (first 16 of ", resist.size(), "):");
    for (size_t k = 0; k < std::min(RESIST_PAIRS_LISTED, resist.size()); ++k) {
        const auto [a, b] = resist[k];
        // This mark goes by the node numbers before collapsing, so an entry that reaches terminals
        // only through a collapse is not marked here but does appear in the lists below.
        const bool terminals = a < model.num_terminals && b < model.num_terminals;
        out.line("    [", padded(k, 2), "] (", a, ", ", b, ")", terminals ? " \u2190 terminal-terminal" : "");
    }

    // Both full lists are filtered, not just the 16 entries printed above, so the counts cover the
    // whole model.
    const auto resist_terminal = terminal_entries(resist, map, model.num_terminals);
    const auto react_terminal = terminal_entries(model.react_jac_pairs, map, model.num_terminals);
    out.line("\n  Terminal-terminal pairs after collapsing: ", resist_terminal.size(), " resistive, ",
             react_terminal.size(), " reactive");
    print_terminal_entries(out, "jac", resist_terminal);
    print_terminal_entries(out, "react_jac", react_terminal);

    out.line("\n  collapsible_pairs (", model.collapsible_pairs.size(), "):");
    for (size_t k = 0; k < model.collapsible_pairs.size(); ++k) {
        const auto [a, b] = model.collapsible_pairs[k];
        out.line("    [", k, "] (", a, " ", node_label(a, model.num_terminals), ", ", b, " ",
                 node_label(b, model.num_terminals), ")");
    }
    noise_section(out, model);
    texts_section(out, model);
    return out.take();
}

Status write_model_report(uint32_t model_id) {
    const ModelLookup found = lookup_model(model_id);
    if (found.model == nullptr) {
        return Status::invalid("dump_model_info: unknown model_id=" + std::to_string(model_id));
    }
    // The text is complete before it is handed over, so it goes out in one call rather than line
    // by line.
    write_stdout(format_model_report(model_id, *found.model));
    return {};
}

}  // namespace corvel

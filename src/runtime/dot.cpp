#include "runtime/dot.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include <fmt/format.h>

namespace vek::rt {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

// A DOT double-quoted string. Quotes and backslashes are escaped so that
// Graphviz shows them as written (a bare backslash would start one of its
// label escapes), a line feed becomes a centred line break, and other control
// characters and bytes that are not well-formed UTF-8 become U+FFFD, so that
// the text is always valid for Graphviz's default UTF-8 charset.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        auto const byte = static_cast<unsigned char>(text.front());
        std::size_t length = 1;
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += replacement;
        } else if (byte < 0x80) {
            out += static_cast<char>(byte);
        } else if ((length = utf8_sequence_length(text)) != 0) {
            out += text.substr(0, length);
        } else {
            length = 1;
            out += replacement;
        }
        text.remove_prefix(length);
    }
    out += '"';
    return out;
}

// Only the three shapes the caller may name are passed through; anything
// else is drawn as an ellipse rather than handed to Graphviz unchecked.
std::string_view checked_shape(std::string_view shape) {
    for (std::string_view known : {"doubleoctagon", "box", "ellipse"})
        if (shape == known) return known;
    return "ellipse";
}

constexpr std::string_view dead_style = "style=dashed, color=gray55, fontcolor=gray55";

}  // namespace

std::size_t utf8_sequence_length(std::string_view text) noexcept {
    if (text.empty()) return 0;
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char const lead = at(0);
    if (lead < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
        return 0;
    }
    if (text.size() < length || at(1) < low || at(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (at(i) < 0x80 || at(i) > 0xBF) return 0;
    return length;
}

std::string to_dot(DotGraph const& graph, std::span<DotNode const> nodes, Scope scope) {
    bool const all = scope == Scope::all;
    std::size_t const count = std::min<std::size_t>(nodes.size(), num_vertices(graph));
    auto drawn = [&](std::size_t i) { return i < count && (all || nodes[i].live); };

    std::size_t live = 0;
    for (std::size_t i = 0; i < count; ++i) live += nodes[i].live;
    std::string legend =
        all ? fmt::format("all {} nodes; dashed grey: no output depends on it ({} of them)", count, count - live)
            : fmt::format("{} of {} nodes: those some output depends on", live, count);
    legend += "\nnumbers on edges: operand position where the order matters";

    std::string out = "digraph vek {\n";
    out += fmt::format("  graph [label={}, labelloc=b, fontname=\"Helvetica\", fontsize=10];\n", quoted(legend));
    out += "  node [fontname=\"Helvetica\", fontsize=11];\n";
    out += "  edge [fontname=\"Helvetica\", fontsize=9, arrowsize=0.6];\n";

    for (std::size_t i = 0; i < count; ++i) {
        if (!drawn(i)) continue;
        DotNode const& node = nodes[i];
        out += fmt::format("  n{} [label={}, shape={}", i, quoted(node.label), checked_shape(node.shape));
        if (!node.live) fmt::format_to(std::back_inserter(out), ", {}", dead_style);
        out += "];\n";
        for (auto [edge, last] = out_edges(static_cast<std::uint32_t>(i), graph); edge != last; ++edge) {
            auto const operand = target(*edge, graph);
            if (!drawn(operand)) continue;
            std::vector<std::string> attributes;
            if (node.ordered) attributes.push_back(fmt::format("label=\"{}\"", unsigned{graph[*edge]}));
            if (!node.live) attributes.emplace_back(dead_style);
            out += fmt::format("  n{} -> n{}", i, operand);
            if (!attributes.empty()) out += fmt::format(" [{}]", fmt::join(attributes, ", "));
            out += ";\n";
        }
    }
    out += "}\n";
    return out;
}

}  // namespace vek::rt

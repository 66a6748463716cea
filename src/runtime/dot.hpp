#pragma once
// Graphviz DOT text of a program's operand graph. The caller decides what each
// node says and looks like; the writer decides the drawing: which nodes are
// shown for the scope, how nodes that no output needs are set apart, and how
// operand positions are marked where their order matters.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/graph/compressed_sparse_row_graph.hpp>

namespace vek::rt {

/// Edges run from each node to its operands and carry the operand position
/// (0, 1 or 2); the same type as a program's operand graph.
using DotGraph = boost::compressed_sparse_row_graph<boost::directedS, boost::no_property, std::uint8_t,
                                                    boost::no_property, std::uint32_t, std::uint32_t>;

struct DotNode {
    std::string label;       ///< caption, any text (quoted and escaped by the writer)
    std::string_view shape;  ///< a Graphviz shape name: "doubleoctagon", "box" or "ellipse"
    bool live = false;       ///< some output depends on the node
    bool ordered = false;    ///< the node has two or more operands and their order matters
};

/// Which nodes are drawn: only those some output depends on, or all of them
/// with the others set apart.
enum class Scope : std::uint8_t { live = 0, all = 1 };

/// The DOT text: one DOT node per entry of `nodes` (vertex i of `graph` is
/// nodes[i]) within the scope, and one edge per operand of a drawn node.
std::string to_dot(DotGraph const& graph, std::span<DotNode const> nodes, Scope scope);

/// The length of the well-formed UTF-8 sequence at the start of `text`
/// (1 to 4), or 0 when it does not start with one. Overlong forms, surrogates
/// and code points past U+10FFFF are not well-formed.
std::size_t utf8_sequence_length(std::string_view text) noexcept;

}  // namespace vek::rt

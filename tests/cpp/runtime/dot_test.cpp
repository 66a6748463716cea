/*
 * Checks the Graphviz text that to_dot makes from a graph and a list of nodes, and the lengths
 * that utf8_sequence_length reports. The graph carries the edges from user to operand, and the
 * node list, matched to it by index, carries label, shape and two flags. The Dot tests look for
 * whole statements in the text, so a change of spacing or attribute order in the output fails them
 * too.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "runtime/dot.hpp"

namespace vek::rt {
namespace {

// (user, operand, position) triples; users in ascending order, as programs store them.
DotGraph graph_of(std::size_t nodes, std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>> edges) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    std::vector<std::uint32_t> positions;
    for (auto [user, operand, position] : edges) {
        pairs.emplace_back(user, operand);
        positions.push_back(position);
    }
    // The tag makes the constructor take the edge order as given, so users must already ascend.
    // Positions are read in step with the pairs: entry i belongs to edge i.
    return DotGraph(boost::edges_are_sorted, pairs.begin(), pairs.end(), positions.begin(), nodes);
}

bool contains(std::string const& text, std::string const& part) { return text.find(part) != std::string::npos; }

// x / y is the output; sin(x) is built but no output needs it.
struct Quotient {
    DotGraph graph = graph_of(4, {{2, 0, 0}, {2, 1, 1}, {3, 0, 0}});
    // Entry i describes vertex i. The third field marks a live node, the fourth one whose operand
    // order matters, which puts positions on its edges.
    std::vector<DotNode> nodes{
        {"0: x", "box", true, false},
        {"1: y", "box", true, false},
        {"2: /", "doubleoctagon", true, true},
        {"3: sin", "ellipse", false, false},
    };
};

TEST(Dot, LiveScopeLeavesOutNodesNoOutputNeeds) {
    Quotient q;
    std::string text = to_dot(q.graph, q.nodes, Scope::live);
    EXPECT_TRUE(text.starts_with("digraph vek {\n")) << text;
    EXPECT_TRUE(text.ends_with("}\n")) << text;
    EXPECT_TRUE(contains(text, "n0 [label=\"0: x\", shape=box];")) << text;
    EXPECT_TRUE(contains(text, "n2 [label=\"2: /\", shape=doubleoctagon];")) << text;
    EXPECT_TRUE(contains(text, "n2 -> n0 [label=\"0\"];")) << text;
    EXPECT_TRUE(contains(text, "n2 -> n1 [label=\"1\"];")) << text;
    // Rules out the edge n3 -> n0 as well as the node, although x itself is live.
    EXPECT_FALSE(contains(text, "n3")) << text;
    EXPECT_TRUE(contains(text, "3 of 4 nodes")) << text;
}

TEST(Dot, AllScopeDrawsDeadNodesDashedAndGrey) {
    Quotient q;
    std::string text = to_dot(q.graph, q.nodes, Scope::all);
    EXPECT_TRUE(contains(text, "n3 [label=\"3: sin\", shape=ellipse, style=dashed, color=gray55, fontcolor=gray55];"))
        << text;
    // An edge takes the style of its user: x is live, yet the edge is dashed because sin is dead.
    EXPECT_TRUE(contains(text, "n3 -> n0 [style=dashed, color=gray55, fontcolor=gray55];")) << "unordered: no position"
                                                                                            << text;
    EXPECT_TRUE(contains(text, "n0 [label=\"0: x\", shape=box];")) << "live nodes are drawn plainly";
    EXPECT_TRUE(contains(text, "all 4 nodes")) << text;
}

TEST(Dot, UnorderedOperandsCarryNoPosition) {
    DotGraph graph = graph_of(3, {{2, 0, 0}, {2, 1, 1}});
    std::vector<DotNode> nodes{{"0: x", "box", true, false}, {"1: y", "box", true, false},
                               {"2: +", "doubleoctagon", true, false}};
    std::string text = to_dot(graph, nodes, Scope::live);
    // The semicolon right after the target proves that no label follows, though the graph stores
    // positions 0 and 1.
    EXPECT_TRUE(contains(text, "n2 -> n0;\n")) << text;
    EXPECT_TRUE(contains(text, "n2 -> n1;\n")) << text;
}

TEST(Dot, LabelsAreQuotedAndEscapedAndShapesChecked) {
    DotGraph graph = graph_of(1, {});
    std::vector<DotNode> nodes{{"a\"b\\c\nd\te\xff\xc3\xa9", "polygon\"];", true, false}};
    std::string text = to_dot(graph, nodes, Scope::live);
    // The tab and the stray 0xff each become U+FFFD, while the valid two-byte sequence passes
    // unchanged. The literal is split before the e, which as a hex digit would otherwise extend
    // the escape \xBD.
    EXPECT_TRUE(contains(text, "n0 [label=\"a\\\"b\\\\c\\nd\xEF\xBF\xBD" "e\xEF\xBF\xBD\xc3\xa9\", shape=ellipse];"))
        << text;
}

TEST(Dot, EmptyProgramIsAnEmptyGraph) {
    std::string text = to_dot(DotGraph(), {}, Scope::all);
    EXPECT_TRUE(text.starts_with("digraph vek {\n") && text.ends_with("}\n")) << text;
    EXPECT_FALSE(contains(text, "->")) << text;
}

// Zero means that no well-formed sequence starts the text. Lead byte and count are not enough: ed
// a0 80 has the form of three bytes but decodes to U+D800.
TEST(Utf8, SequenceLengths) {
    struct Case {
        std::string_view text;
        std::size_t length;
    };
    for (auto [text, length] : std::vector<Case>{
             {"a", 1},
             {"\xc3\xa9", 2},
             {"\xe2\x82\xac", 3},
             {"\xf0\x9f\x98\x80", 4},
             {"\xf4\x8f\xbf\xbf", 4},  // U+10FFFF
             {"", 0},
             {"\x80", 0},               // continuation byte alone
             {"\xc0\x80", 0},           // overlong NUL
             {"\xc1\xbf", 0},           // overlong
             {"\xe0\x80\x80", 0},       // overlong
             {"\xed\xa0\x80", 0},       // surrogate
             {"\xf0\x80\x80\x80", 0},   // overlong
             {"\xf4\x90\x80\x80", 0},   // past U+10FFFF
             {"\xf5\x80\x80\x80", 0},
             {"\xe2\x82", 0},           // cut short
             {"\xe2\x28\xac", 0},       // not a continuation
         })
        EXPECT_EQ(utf8_sequence_length(text), length) << testing::PrintToString(std::string(text));
}

}  // namespace
}  // namespace vek::rt

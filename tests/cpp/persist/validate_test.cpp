/*
 * Checks which equation images validate_image accepts and which it refuses with archive_corrupt. A
 * case is a name and a change; the loops build a fresh sample image per case, apply the change and
 * validate the result, so cases share no state. One table holds unusual but valid images, the
 * other images that break a rule. The changes rely on the sample's shape, two symbols, two outputs
 * and a Hessian plan per output, so editing the sample equation can invalidate the indices used
 * here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "persist/validate.hpp"
#include "sample_equation.hpp"

namespace vek::rt {
namespace {

using Change = std::function<void(EquationImage&)>;

struct Case {
    char const* what;
    Change change;
};

// Scans in id order, so the lowest matching id wins. Without a match it records a non-fatal
// failure and returns 0, so the caller can go on indexing while the test is marked failed.
std::uint32_t first_node(EquationImage const& im, Op op) {
    for (std::uint32_t i = 0; i < im.nodes.size(); ++i)
        if (im.nodes[i].op == op) return i;
    ADD_FAILURE() << "the sample has a node of every operation the cases change";
    return 0;
}

// Ids are 32-bit indices into the node list, so the count is the first id out of range, and right
// after a push_back the count minus one is the id of the new node.
std::uint32_t node_count(EquationImage const& im) { return static_cast<std::uint32_t>(im.nodes.size()); }

// The first position of the first plan that carries an entry.
std::size_t carried(HessianPlan const& plan) {
    for (std::size_t pos = 0; pos < plan.coloring.scatter.size(); ++pos)
        if (plan.coloring.scatter[pos] != no_entry) return pos;
    ADD_FAILURE() << "the sample's Hessian has an entry";
    return 0;
}

// The unchanged sample has to pass, or the refusals below would prove nothing. The size assertions
// cover hessians[0].compressed[0], which later cases index without a check.
TEST(ValidateImage, TheImageOfAnEquationPasses) {
    EquationImage image = sample::image();
    ASSERT_GE(image.hessians.size(), 1u);
    ASSERT_GE(image.hessians[0].compressed.size(), 1u);
    EXPECT_TRUE(validate_image(image));
}

TEST(ValidateImage, AcceptedVariants) {
    std::vector<Case> const cases{
        {"filled product parts",
         [](EquationImage& im) {
             // The ids 0 to 3 serve only as nodes that exist. With two symbols and two outputs the
             // id lists have two entries each; hvp takes the single root it belongs to, while vjp
             // and jvp repeat all roots.
             im.hvp = HvpParts{im.roots[0], {0, 1}, {2, 3}};
             im.vjp = ProductParts{im.roots, {0, 1}};
             im.jvp = ProductParts{im.roots, {3, 2}};
         }},
        {"no Hessian plans", [](EquationImage& im) { im.hessians.clear(); }},
        {"a seed below the output count",
         [](EquationImage& im) {
             // Three outputs, two symbols: a weight vector has three components.
             im.roots.push_back(im.roots[0]);
             im.jacobian.value = im.roots;
             auto& rows = im.jacobian.pattern.rowptr;
             // The third output repeats the first, so its row has as many entries as row 0. Both
             // symbols occur in each output, so row starts {0, 2, 4} become {0, 2, 4, 6}, and the
             // loop appends the two partials and columns of row 0 to match.
             rows.push_back(rows.back() + (rows[1] - rows[0]));
             for (std::uint64_t e = 0; e < rows[1]; ++e) {
                 im.jacobian.partial.push_back(im.jacobian.partial[e]);
                 im.jacobian.pattern.col.push_back(im.jacobian.pattern.col[e]);
             }
             im.hessians.clear();
             // Slot 2 is past the two symbols but below the three outputs. The same node is
             // refused further down, where the image has only two outputs.
             im.nodes.push_back(ArenaNode{Op::seed, no_node, no_node, no_node, 0.0, 2});
         }},
        // Commutative operands come in structural order, and in id order in
        // files of older versions: either order is a valid node.
        {"commutative operands in either order",
         [](EquationImage& im) {
             ArenaNode& n = im.nodes[first_node(im, Op::mul)];
             std::swap(n.a, n.b);
         }},
        {"kernel records of every kind",
         [](EquationImage& im) {
             for (std::uint8_t w = 0; w < 7; ++w) {
                 im.objects.push_back(sample::kernel_record());
                 im.objects.back().want = w;
             }
         }},
    };
    for (auto const& c : cases) {
        EquationImage image = sample::image();
        c.change(image);
        EXPECT_TRUE(validate_image(image)) << c.what;
    }
}

// Every case expects the same error code, so the assertion cannot tell which rule refused the
// image. That is why many changes also adjust related fields: a new case should leave the other
// rules intact, or it may pass for another reason than its name gives.
TEST(ValidateImage, EveryBrokenRuleIsCorrupt) {
    std::vector<Case> const cases{
        // Symbols.
        {"symbols out of order", [](EquationImage& im) { std::swap(im.symbols[0], im.symbols[1]); }},
        {"duplicate symbol", [](EquationImage& im) { im.symbols[1] = im.symbols[0]; }},
        {"name not UTF-8", [](EquationImage& im) { im.symbols[1] = "y\xff"; }},
        {"surrogate in a name", [](EquationImage& im) { im.symbols[1] = "y\xed\xa0\x80"; }},
        // Nodes.
        {"operand not below its user",
         [](EquationImage& im) { im.nodes[first_node(im, Op::sin)].a = first_node(im, Op::sin); }},
        {"missing operand", [](EquationImage& im) { im.nodes[first_node(im, Op::div)].b = no_node; }},
        {"unused operand set", [](EquationImage& im) { im.nodes[first_node(im, Op::sin)].b = 0; }},
        {"leaf with an operand", [](EquationImage& im) { im.nodes[first_node(im, Op::constant)].c = 0; }},
        {"var slot past the symbols", [](EquationImage& im) { im.nodes[first_node(im, Op::var)].slot = 2; }},
        {"seed slot past symbols and outputs",
         [](EquationImage& im) { im.nodes.push_back(ArenaNode{Op::seed, no_node, no_node, no_node, 0.0, 2}); }},
        {"symbol without a var node",
         [](EquationImage& im) {
             ArenaNode& n = im.nodes[first_node(im, Op::var)];
             n = ArenaNode{Op::constant, no_node, no_node, no_node, 1.0, 0};
         }},
        {"two var nodes for one symbol",
         [](EquationImage& im) { im.nodes.push_back(ArenaNode{Op::var, no_node, no_node, no_node, 0.0, 1}); }},
        {"root past the nodes", [](EquationImage& im) { im.roots[1] = node_count(im); }},
        {"root that is no model node",
         [](EquationImage& im) {
             // model_nodes is the first id after the model's own nodes, so the root exists but
             // belongs to the nodes added for derivatives. The Jacobian values follow the roots
             // and the plans go, which keeps the rule about matching outputs out of play.
             im.roots[1] = im.model_nodes;
             im.jacobian.value = im.roots;
             im.hessians.clear();
         }},
        {"seed among the model nodes",
         [](EquationImage& im) {
             // Inserting in front moves every old node up by one id. Operands, roots, Jacobian ids
             // and model_nodes are therefore raised by one, with no_node left alone; the Hessian
             // ids are not, so the plans are cleared.
             im.nodes.insert(im.nodes.begin(), ArenaNode{Op::seed, no_node, no_node, no_node, 0.0, 0});
             for (ArenaNode& n : im.nodes)
                 for (std::uint32_t* operand : {&n.a, &n.b, &n.c})
                     if (*operand != no_node) ++*operand;
             ++im.model_nodes;
             for (auto* list : {&im.roots, &im.jacobian.value, &im.jacobian.partial}) for (auto& id : *list) ++id;
             ++im.jacobian.zero;
             im.hessians.clear();
         }},
        {"seed read by a Hessian entry",
         [](EquationImage& im) {
             im.nodes.push_back(ArenaNode{Op::seed, no_node, no_node, no_node, 0.0, 0});
             im.hessians[0].compressed[0] = node_count(im) - 1;
         }},
        {"seed read through a Jacobian entry",
         [](EquationImage& im) {
             im.nodes.push_back(ArenaNode{Op::seed, no_node, no_node, no_node, 0.0, 0});
             // The seed sits one step below the entry: sin reads it and the partial names sin.
             // Looking at the entry node's own operation alone would miss this.
             im.nodes.push_back(ArenaNode{Op::sin, node_count(im) - 1, no_node, no_node, 0.0, 0});
             im.jacobian.partial[0] = node_count(im) - 1;
         }},
        // Jacobian pattern.
        {"pattern of other outputs", [](EquationImage& im) { std::swap(im.jacobian.value[0], im.jacobian.value[1]); }},
        {"partial past the nodes", [](EquationImage& im) { im.jacobian.partial[0] = node_count(im); }},
        {"zero is not the constant zero", [](EquationImage& im) { im.jacobian.zero = im.roots[0]; }},
        {"row starts one short", [](EquationImage& im) { im.jacobian.pattern.rowptr.pop_back(); }},
        {"row starts not from 0",
         [](EquationImage& im) {
             im.jacobian.pattern.rowptr[0] = 1;
             // Raising the second start to at least 1 keeps the starts from decreasing, so the
             // first one not being 0 is the only difference.
             im.jacobian.pattern.rowptr[1] = std::max<std::uint64_t>(1, im.jacobian.pattern.rowptr[1]);
         }},
        {"row starts decreasing past the end",
         [](EquationImage& im) { im.jacobian.pattern.rowptr[1] = im.jacobian.pattern.col.size() + 100; }},
        {"columns not increasing in a row",
         [](EquationImage& im) { std::swap(im.jacobian.pattern.col[0], im.jacobian.pattern.col[1]); }},
        {"column past the symbols", [](EquationImage& im) { im.jacobian.pattern.col.back() = 2; }},
        {"column count", [](EquationImage& im) { im.jacobian.pattern.columns = 3; }},
        {"partial and col lengths differ", [](EquationImage& im) { im.jacobian.partial.pop_back(); }},
        // Hessian plans.
        {"one plan for two outputs", [](EquationImage& im) { im.hessians.pop_back(); }},
        {"plan of another output", [](EquationImage& im) { std::swap(im.hessians[0], im.hessians[1]); }},
        {"plan zero not zero", [](EquationImage& im) { im.hessians[0].zero = im.roots[0]; }},
        {"gradient one short", [](EquationImage& im) { im.hessians[0].partial.pop_back(); }},
        {"gradient node past the nodes", [](EquationImage& im) { im.hessians[0].partial[0] = node_count(im); }},
        {"entry node past the nodes", [](EquationImage& im) { im.hessians[0].compressed[0] = node_count(im); }},
        {"colour per symbol", [](EquationImage& im) { im.hessians[0].coloring.color.pop_back(); }},
        {"colour past the colour count",
         [](EquationImage& im) {
             auto& c = im.hessians[0].coloring;
             // scatter holds one position per symbol for each colour, so the quotient is the
             // number of colours and, as colours count from 0, the first one out of range.
             c.color[0] = c.scatter.size() / c.color.size();
         }},
        {"scatter and cell lengths differ", [](EquationImage& im) { im.hessians[0].coloring.cell.pop_back(); }},
        {"scatter not a whole number of colours",
         [](EquationImage& im) {
             im.hessians[0].coloring.scatter.push_back(no_entry);
             im.hessians[0].coloring.cell.push_back(no_entry);
         }},
        {"scatter past the symbols",
         [](EquationImage& im) { im.hessians[0].coloring.scatter[carried(im.hessians[0])] = 2; }},
        {"cell past the entries",
         [](EquationImage& im) {
             im.hessians[0].coloring.cell[carried(im.hessians[0])] = im.hessians[0].compressed.size();
         }},
        {"more entries than cells", [](EquationImage& im) { im.hessians[0].compressed.push_back(0); }},
        {"carried position without a cell",
         [](EquationImage& im) {
             // The cell moves to a position that carries nothing, so counts and ranges still hold.
             auto& c = im.hessians[0].coloring;
             std::size_t pos = carried(im.hessians[0]);
             // The sample's first output is linear in y, so its Hessian has no (y, y) entry, and
             // row y of y's colour is a position without an entry to swap with.
             auto empty = std::find(c.scatter.begin(), c.scatter.end(), no_entry);
             ASSERT_NE(empty, c.scatter.end());
             std::swap(c.cell[pos], c.cell[empty - c.scatter.begin()]);
         }},
        {"carried column of another colour",
         [](EquationImage& im) {
             auto& c = im.hessians[0].coloring;
             std::size_t pos = carried(im.hessians[0]);
             // The column keeps its scatter position but takes another colour, so that position
             // now lies among those of a colour the column no longer has.
             c.color[c.scatter[pos]] = c.color[c.scatter[pos]] == 0 ? 1 : 0;
             // One more colour row keeps the new colour in range.
             c.scatter.insert(c.scatter.end(), c.color.size(), no_entry);
             c.cell.insert(c.cell.end(), c.color.size(), no_entry);
         }},
        // Product parts and objects.
        {"half-filled hvp", [](EquationImage& im) { im.hvp.value = im.roots[0]; }},
        {"hvp product one short",
         [](EquationImage& im) { im.hvp = HvpParts{im.roots[0], {0, 1}, {2}}; }},
        {"vjp product per output instead of per symbol",
         [](EquationImage& im) { im.vjp = ProductParts{im.roots, {0, 1, 2}}; }},
        {"jvp value one short", [](EquationImage& im) { im.jvp = ProductParts{{im.roots[0]}, {0, 1}}; }},
        {"jvp node past the nodes",
         [](EquationImage& im) { im.jvp = ProductParts{im.roots, {0, node_count(im)}}; }},
        {"object of an eighth kind",
         [](EquationImage& im) {
             im.objects = {sample::kernel_record()};
             im.objects[0].want = 7;
         }},
    };
    for (auto const& c : cases) {
        EquationImage image = sample::image();
        c.change(image);
        auto valid = validate_image(image);
        ASSERT_FALSE(valid) << c.what;
        EXPECT_EQ(valid.code(), errc::archive_corrupt) << c.what;
    }
}

}  // namespace
}  // namespace vek::rt

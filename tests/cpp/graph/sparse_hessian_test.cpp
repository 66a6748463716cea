#include <gtest/gtest.h>

#include <string>

#include "core/py_error.hpp"
#include "derivative_reference.hpp"
#include "graph/derivatives.hpp"
#include "graph/hessian.hpp"
#include "graph/sparse_hessian.hpp"

namespace vek::rt {
namespace {

using namespace reference;

std::vector<Expr> symbols(Arena& arena, std::size_t n) {
    std::vector<Expr> x;
    for (std::size_t i = 0; i < n; ++i) {
        // Names in index order, so that symbol i is slot i.
        std::string name = "x";
        name.push_back(static_cast<char>('a' + i));
        x.push_back(Expr::of(arena, arena.symbol(name)));
    }
    return x;
}

// Every spoke interacts with the hub, the last symbol, and with itself; the
// hub row has shared subexpressions across spokes.
Equation arrowhead(std::size_t n) {
    auto arena = std::make_shared<Arena>();
    std::vector<Expr> x = symbols(*arena, n);
    Expr sum = lit(0.0);
    for (std::size_t i = 0; i + 1 < n; ++i)
        sum = sum + f1(Op::exp, x[i] * x[n - 1]) + f1(Op::sin, x[i]) * f1(Op::log, x[n - 1] + x[i] * x[i]);
    return make_equation(arena, {sum.node});
}

// A chain, each symbol interacting with its neighbours: distance-2 needs 3 colours.
Equation chain(std::size_t n) {
    auto arena = std::make_shared<Arena>();
    std::vector<Expr> x = symbols(*arena, n);
    Expr sum = lit(0.0);
    for (std::size_t i = 0; i + 1 < n; ++i) sum = sum + f1(Op::sin, x[i] * x[i + 1]) + x[i] * x[i] * x[i];
    return make_equation(arena, {sum.node});
}

// The node each pattern entry gets from a distance-2 plan built in the lean
// forms the sparse plans use, in the equation's own arena.
std::vector<std::uint32_t> distance2_nodes(Equation& eq) {
    LeanForms lean;
    HessianPlan const plan = build_hessian_plan(*eq.arena, eq.outputs.front());
    SparseHessianPlan cells = sparse_plan_from_cells(plan);
    std::vector<std::uint32_t> nodes(cells.entry_of_output.size());
    for (std::size_t cell = 0; cell < nodes.size(); ++cell) nodes[cells.entry_of_output[cell]] = plan.compressed[cell];
    return nodes;
}

// A star plan reads an entry directly as the very node a distance-2 plan
// computes for it, or, from the other triangle, the node it computes for its
// mirror; it never builds the dense Hessian's plan.
TEST(SparseHessianPlan, ArrowheadIsStarColouredAndReadsTheDistance2Nodes) {
    std::size_t const n = 12;
    Equation eq = arrowhead(n);
    SparseHessianPlan const plan = sparse_hessian_plan(eq);
    EXPECT_EQ(plan.kind, Want::SparseHessian);
    EXPECT_EQ(plan.colors, 2u);
    EXPECT_FALSE(eq.hessian_colours) << "the distance-2 plan was built";
    ASSERT_EQ(plan.pattern.col.size(), 3 * n - 2);

    std::vector<std::uint32_t> dense = distance2_nodes(eq);
    EXPECT_EQ(sparse_plan_from_cells(hessian_plans(eq).front()).pattern, plan.pattern);
    std::size_t mirrored = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (auto e = plan.pattern.rowptr[i]; e < plan.pattern.rowptr[i + 1]; ++e) {
            std::uint32_t j = plan.pattern.col[e];
            if (plan.entries[e] == dense[e]) continue;
            // The mirror (j, i) of entry (i, j).
            auto row = plan.pattern.col.begin() + static_cast<std::ptrdiff_t>(plan.pattern.rowptr[j]);
            auto end = plan.pattern.col.begin() + static_cast<std::ptrdiff_t>(plan.pattern.rowptr[j + 1]);
            auto mirror = static_cast<std::size_t>(std::lower_bound(row, end, i) - plan.pattern.col.begin());
            EXPECT_EQ(plan.entries[e], dense[mirror]) << "entry (" << i << ", " << j << ")";
            EXPECT_EQ(i, n - 1) << "only the hub's row is read from its mirror";
            ++mirrored;
        }
    EXPECT_EQ(mirrored, n - 1);
    EXPECT_EQ(plan.entry_of_output.size(), plan.entries.size());
    for (std::size_t o = 0; o < plan.entry_of_output.size(); ++o) EXPECT_EQ(plan.entry_of_output[o], o);
}

// Where star colouring saves nothing, the sparse plan is a distance-2 plan
// of its own, in the lean forms: the dense Hessian's stored plan is neither
// built nor shared, and its colouring maps the same cells to the same entries.
TEST(SparseHessianPlan, ChainKeepsDistance2ColoursInAPlanOfItsOwn) {
    Equation eq = chain(10), fresh = chain(10);
    SparseHessianPlan const plan = sparse_hessian_plan(eq);
    EXPECT_EQ(plan.kind, Want::SparseHessian);
    EXPECT_EQ(plan.colors, 3u);
    EXPECT_FALSE(eq.hessian_colours) << "the dense Hessian's plan was built";
    SparseHessianPlan const dense = sparse_plan_from_cells(hessian_plans(fresh).front());
    EXPECT_EQ(plan.pattern, dense.pattern);
    EXPECT_EQ(plan.entry_of_output, dense.entry_of_output);
    std::vector<std::uint32_t> const lean = distance2_nodes(eq);
    ASSERT_EQ(plan.entries.size(), lean.size());
    for (std::size_t o = 0; o < plan.entries.size(); ++o)
        EXPECT_EQ(plan.entries[o], lean[plan.entry_of_output[o]]) << "output " << o;
}

TEST(SparseHessianPlan, OnlyForOneOutput) {
    auto arena = std::make_shared<Arena>();
    std::vector<Expr> x = symbols(*arena, 2);
    Equation two = make_equation(arena, {(x[0] * x[1]).node, f1(Op::sin, x[0]).node});
    try {
        sparse_hessian_plan(two);
        FAIL() << "no error";
    } catch (py::PyError const& e) {
        EXPECT_EQ(e.code, errc::not_univariate);
    }
}


// Outputs with different patterns: a chain's links and an arrowhead's spokes.
Equation several_outputs(std::size_t n) {
    auto arena = std::make_shared<Arena>();
    std::vector<Expr> x = symbols(*arena, n);
    std::vector<std::uint32_t> outputs;
    for (std::size_t i = 0; i + 1 < n; i += 2) outputs.push_back((x[i] * x[i + 1]).node);
    outputs.push_back((f1(Op::exp, x[0] * x[n - 1]) + x[1] * x[1] * x[n - 1]).node);
    outputs.push_back((x[2] + lit(3.0)).node);  // linear: nothing to add
    return make_equation(arena, outputs);
}

SparsePattern pattern_of(Equation eq) { return sparse_hessian_plan(eq).pattern; }

// The weighted plan's pattern is the union of the outputs' own; every entry
// is read from a sweep of the weighted gradient; its program reads one
// weight column per output after the symbols.
TEST(WeightedHessianPlan, UnionPatternAndOneWeightColumnPerOutput) {
    std::size_t const n = 7;
    Equation eq = several_outputs(n);
    SparseHessianPlan const& plan = weighted_hessian_plan(eq);
    EXPECT_EQ(plan.kind, Want::WeightedHessian);
    EXPECT_EQ(&plan, &weighted_hessian_plan(eq)) << "built once";
    std::vector<std::vector<bool>> expected(n, std::vector<bool>(n, false));
    for (std::uint32_t out : eq.outputs) {
        Equation single = several_outputs(n);
        single.outputs = {out};
        SparsePattern p = pattern_of(single);
        for (std::size_t i = 0; i < n; ++i)
            for (auto e = p.rowptr[i]; e < p.rowptr[i + 1]; ++e) expected[i][p.col[e]] = true;
    }
    std::vector<std::vector<bool>> got(n, std::vector<bool>(n, false));
    for (std::size_t i = 0; i < n; ++i)
        for (auto e = plan.pattern.rowptr[i]; e < plan.pattern.rowptr[i + 1]; ++e) got[i][plan.pattern.col[e]] = true;
    EXPECT_EQ(got, expected);
    EXPECT_EQ(plan.entries.size(), plan.pattern.col.size());
    Program program = build_program(eq, Want::WeightedHessian);
    EXPECT_EQ(program.input_columns(), n + eq.outputs.size());
    EXPECT_EQ(program.block(2).second, plan.pattern.col.size());
}

TEST(TriangleEntries, KeepsOneTriangleInRowMajorOrder) {
    // Both triangles of [[a, b, 0], [b, c, d], [0, d, e]].
    SparsePattern full;
    full.columns = 3;
    full.rowptr = {0, 2, 5, 7};
    full.col = {0, 1, 0, 1, 2, 1, 2};
    TriangleEntries lower = triangle_entries(full, Triangle::Lower);
    EXPECT_EQ(lower.pattern.rowptr, (std::vector<std::uint64_t>{0, 1, 3, 5}));
    EXPECT_EQ(lower.pattern.col, (std::vector<std::uint32_t>{0, 0, 1, 1, 2}));
    EXPECT_EQ(lower.position, (std::vector<std::uint64_t>{0, no_entry, 1, 2, no_entry, 3, 4}));
    TriangleEntries upper = triangle_entries(full, Triangle::Upper);
    EXPECT_EQ(upper.pattern.col, (std::vector<std::uint32_t>{0, 1, 1, 2, 2}));
    EXPECT_EQ(upper.position, (std::vector<std::uint64_t>{0, 1, no_entry, 2, 3, no_entry, 4}));
    TriangleEntries both = triangle_entries(full, Triangle::Both);
    EXPECT_EQ(both.pattern, full);
}

}  // namespace
}  // namespace vek::rt

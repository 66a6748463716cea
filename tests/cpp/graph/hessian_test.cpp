/*
 * Checks Hessians against finite differences of the same outputs, read both through coloured plans
 * and from an evaluated tape. On the plan path the arena's nodes are evaluated at a point, the
 * plan's compressed entries are picked out, and the colouring spreads them over a dense row-major
 * matrix. The tape path yields values, gradients and Hessians of several outputs in one
 * evaluation. Plans and tapes are stored after the first request, and building them can append
 * nodes to the arena, so tests evaluate or measure the arena only after that request. Smaller
 * tests pin sparsity patterns, colour counts and the expansion step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "derivative_reference.hpp"
#include "graph/derivatives.hpp"
#include "graph/hessian.hpp"

namespace vek::rt {
namespace {

using namespace reference;

// The dense Hessian of a plan at one point, through expand_hessian.
std::vector<double> plan_hessian(Arena const& arena, HessianPlan const& plan, std::vector<double> const& point) {
    // The nodes in plan.compressed must already be in the arena, so the plan has to be built
    // before this call.
    std::vector<double> entries = pick(evaluate_nodes(arena, point), plan.compressed);
    std::vector<double const*> columns;
    // With a count of one point, a column is a single double, so the address of an entry serves as
    // its column. entries must stay unresized while these pointers are in use.
    for (auto const& e : entries) columns.push_back(&e);
    std::size_t n = point.size();
    // NaN equals nothing and is near nothing, so an element that expand_hessian fails to write
    // makes the caller's comparison fail rather than pass as a zero.
    std::vector<double> dense(n * n, NAN);
    expand_hessian(plan.coloring, columns, dense, n, 1);
    return dense;
}

class HessianCase : public ::testing::TestWithParam<FunctionCase> {};

TEST_P(HessianCase, CompressedHessianMatchesFiniteDifferences) {
    auto [eq, out] = make_case(GetParam());
    auto const& point = GetParam().point;
    HessianPlan const& plan = hessian_plans(eq)[0];
    EXPECT_EQ(plan.value, out);
    EXPECT_TRUE(near(plan_hessian(*eq.arena, plan, point), fd_hessian(*eq.arena, out, point), 1e-5));
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, HessianCase, ::testing::ValuesIn(function_cases()), case_name);

using Entries = std::set<std::pair<std::size_t, std::size_t>>;

struct PatternCase {
    std::string name;
    std::function<Expr(Expr, Expr)> build;
    Entries entries;  // (row, column) over the symbols x = 0, y = 1
};

// GoogleTest finds this overload through the argument's namespace and prints the case name on
// failure instead of the raw bytes of the struct.
void PrintTo(PatternCase const& c, std::ostream* os) { *os << c.name; }

class HessianPatternCase : public ::testing::TestWithParam<PatternCase> {};

// The pattern holds exactly the listed entries, and the Hessian read back
// through the plan is 0.0 everywhere else.
TEST_P(HessianPatternCase, PatternAndStructuralZeros) {
    auto arena = std::make_shared<Arena>();
    // Creating x before y gives them slots 0 and 1, which the entry lists and the order of the
    // point's coordinates rely on.
    Expr x = Expr::of(*arena, arena->symbol("x")), y = Expr::of(*arena, arena->symbol("y"));
    std::uint32_t out = GetParam().build(x, y).node;
    Equation eq = make_equation(arena, {out});

    HessianPattern pattern = hessian_sparsity(*arena, out);
    Entries got;
    // The pattern is stored by column: rows(j) lists the rows present in column j, hence the pair
    // is (k, j) and not (j, k).
    for (std::uint32_t j = 0; j < 2; ++j)
        for (auto k : pattern.rows(j)) got.emplace(k, j);
    EXPECT_EQ(got, GetParam().entries);

    // The point keeps y away from 0 for the quotient and x well apart from y, so the finite
    // differences of max and select never step across a switch.
    std::vector<double> const point{0.7, -1.3};
    auto dense = plan_hessian(*arena, hessian_plans(eq)[0], point);
    auto fd = fd_hessian(*arena, out, point);
    for (std::size_t k = 0; k < 2; ++k)
        for (std::size_t j = 0; j < 2; ++j) {
            // A listed entry may still be zero at this point: max equals x here, so its second
            // derivatives vanish although all four entries are listed. Unlisted entries must be
            // exactly 0.0, with no tolerance.
            if (got.contains({k, j})) EXPECT_NEAR(dense[k * 2 + j], fd[k * 2 + j], 1e-6);
            else EXPECT_EQ(dense[k * 2 + j], 0.0) << "structural zero at " << k << "," << j;
        }
}

INSTANTIATE_TEST_SUITE_P(
    Structure, HessianPatternCase,
    ::testing::Values(PatternCase{"product", [](Expr x, Expr y) { return x * y; }, {{0, 1}, {1, 0}}},
                      PatternCase{"quotient", [](Expr x, Expr y) { return x / y; }, {{0, 1}, {1, 0}, {1, 1}}},
                      PatternCase{"separable", [](Expr x, Expr y) { return f1(Op::sin, x) + y; }, {{0, 0}}},
                      PatternCase{"linear", [](Expr x, Expr y) { return -x + y; }, {}},
                      PatternCase{"select_condition_adds_nothing",
                                  [](Expr x, Expr y) {
                                      // Only x * x is curved, giving (0, 0). The comparison reads
                                      // both symbols but must not introduce the mixed entries (0,
                                      // 1) and (1, 0).
                                      return ternary(Op::select, f2(Op::lt, x, y), x * x, y);
                                  },
                                  {{0, 0}}},
                      PatternCase{"max_is_nonlinear", [](Expr x, Expr y) { return f2(Op::max, x, y); },
                                  {{0, 0}, {0, 1}, {1, 0}, {1, 1}}},
                      PatternCase{"exp_times_symbol", [](Expr x, Expr y) { return f1(Op::exp, x) * y; },
                                  {{0, 0}, {0, 1}, {1, 0}}}),
    [](auto const& info) { return info.param.name; });

TEST(HessianColors, ZeroWithoutSymbolsOrOutputs) {
    auto arena = std::make_shared<Arena>();
    Equation constant = make_equation(arena, {arena->constant_node(2.0)});
    Equation empty = make_equation(arena, {});
    EXPECT_EQ(hessian_colors(constant), 0u);
    EXPECT_EQ(hessian_colors(empty), 0u);
}

// Columns of a diagonal Hessian share no row: one colour, and the gradient of
// the one seed yields every diagonal entry.
TEST(HessianColors, DiagonalHessianNeedsOneColor) {
    auto arena = std::make_shared<Arena>();
    Expr sum = lit(0.0);
    // A single char has no terminator, so the name is passed as pointer and length 1. Symbols are
    // created in the order a to f, matching the point's six coordinates.
    for (char name : std::string("abcdef")) sum = sum + f1(Op::sin, Expr::of(*arena, arena->symbol({&name, 1})));
    Equation eq = make_equation(arena, {sum.node});
    EXPECT_EQ(hessian_colors(eq), 1u);

    std::vector<double> const point{0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
    HessianPlan const& plan = hessian_plans(eq)[0];
    // One colour with six rows gives six compressed entries, where the dense matrix has 36
    // elements.
    EXPECT_EQ(plan.compressed.size(), 6u);
    auto dense = plan_hessian(*arena, plan, point);
    for (std::size_t k = 0; k < 6; ++k)
        for (std::size_t j = 0; j < 6; ++j) EXPECT_EQ(dense[k * 6 + j], k == j ? -std::sin(point[k]) : 0.0);
}

TEST(HessianColors, ReadingTwiceAddsNoNodes) {
    auto arena = std::make_shared<Arena>();
    Expr x = Expr::of(*arena, arena->symbol("x")), y = Expr::of(*arena, arena->symbol("y"));
    Equation eq = make_equation(arena, {(f1(Op::exp, x * y) + x / y).node});
    // The first request may add derivative nodes, so the arena's size is taken after it; the later
    // requests must then leave that size unchanged.
    auto colors = hessian_colors(eq);
    auto nodes = arena->size();
    auto const* plans = &hessian_plans(eq);
    EXPECT_EQ(hessian_colors(eq), colors);
    EXPECT_EQ(&hessian_plans(eq), plans);
    EXPECT_EQ(arena->size(), nodes);
}

TEST(ExpandHessian, CopiesEachEntryColumnToItsElementAndZeroesTheRest) {
    // f = x * y: one colour; row 0 of it carries column 1, row 1 carries column 0.
    Coloring coloring{{0, 0}, {1, 0}, {0, 1}};
    double const first[] = {10.0, 11.0}, second[] = {20.0, 21.0};
    double const* columns[] = {first, second};
    // Four matrix elements times two points make eight doubles, with the points of one element
    // adjacent. Entry (0, 1) is element 1 and fills positions 2 and 3 with 10 and 11; entry (1, 0)
    // is element 2 and fills positions 4 and 5.
    std::vector<double> dense(8, NAN);
    expand_hessian(coloring, columns, dense, 2, 2);
    EXPECT_EQ(dense, (std::vector<double>{0, 0, 10, 11, 20, 21, 0, 0}));
}

// Four outputs over three symbols that share subexpressions: xy feeds both first and third, once
// as it is and once negated. Members initialise in declaration order, so arena must stay ahead of
// the expressions built in it, and those ahead of eq.
struct SeveralOutputs : ::testing::Test {
    ArenaPtr arena = std::make_shared<Arena>();
    Expr x = Expr::of(*arena, arena->symbol("x"));
    Expr y = Expr::of(*arena, arena->symbol("y"));
    Expr z = Expr::of(*arena, arena->symbol("z"));
    Expr xy = x * y;
    Expr sin_z = f1(Op::sin, z);
    Expr first = xy + sin_z;
    Expr third = z + -xy;
    Equation eq = make_equation(arena, {first.node, (f1(Op::exp, x) / z).node, third.node, (y * y * x).node});
    std::vector<double> const point{0.4, -1.2, 0.9};
    static constexpr std::size_t m = 4, n = 3;

    struct Results {
        std::vector<double> value = std::vector<double>(m), gradient = std::vector<double>(m * n),
                            hessian = std::vector<double>(m * n * n);
    };
    // Dereferences eq.hessian_colours, so the tape has to come from hessian_tape(eq) before this
    // runs. The result blocks are row-major by output: output i starts at i * n in the gradient
    // and at i * n * n in the Hessian.
    Results evaluate(Program const& tape) {
        Results r;
        evaluate_hessian_tape(tape, *eq.hessian_colours, point, {r.value, r.gradient, r.hessian});
        return r;
    }
};

TEST_F(SeveralOutputs, TapeMatchesFiniteDifferences) {
    Results r = evaluate(hessian_tape(eq));
    auto values = evaluate_nodes(*arena, point);
    for (std::size_t i = 0; i < m; ++i) {
        std::uint32_t out = eq.outputs[i];
        auto slice = [&](std::vector<double> const& v, std::size_t size) {
            return std::vector<double>(v.begin() + i * size, v.begin() + (i + 1) * size);
        };
        // Tolerances widen from value to gradient to Hessian because finite differences lose more
        // digits with each order of differentiation.
        EXPECT_NEAR(r.value[i], values[out], 1e-14) << "output " << i;
        EXPECT_TRUE(near(slice(r.gradient, n), fd_gradient(*arena, out, point), 1e-7)) << "output " << i;
        EXPECT_TRUE(near(slice(r.hessian, n * n), fd_hessian(*arena, out, point), 1e-5)) << "output " << i;
    }
}

// Unlike lowering, the tape keeps the step of a product that feeds a fused add.
TEST_F(SeveralOutputs, TapeFusesAddsAndKeepsTheirProducts) {
    Program const& tape = hessian_tape(eq);
    auto has = [&](Instruction step) {
        return std::find(tape.steps().begin(), tape.steps().end(), step) != tape.steps().end();
    };
    // The fields are target, the two factors, the addend and the negate flag. This step computes x
    // * y + sin(z) at once; the next one has the flag set and computes z - x * y.
    EXPECT_TRUE(has(Instruction{first.node, x.node, y.node, sin_z.node, 0}));
    EXPECT_TRUE(has(Instruction{third.node, x.node, y.node, z.node, 1}));
    EXPECT_TRUE(has(Instruction{xy.node}));
    EXPECT_TRUE(std::is_sorted(tape.steps().begin(), tape.steps().end(),
                               [](auto const& a, auto const& b) { return a.target < b.target; }));
    auto nodes = arena->size();
    EXPECT_EQ(&hessian_tape(eq), &tape);
    EXPECT_EQ(arena->size(), nodes);
}

// The arena may grow (and move) while another thread evaluates the tape, so
// evaluation must read only the tape's own copies: overwriting every arena
// node afterwards must not change a single result.
TEST_F(SeveralOutputs, TapeEvaluationNeverReadsTheArena) {
    Program const& tape = hessian_tape(eq);
    Results before = evaluate(tape);
    for (auto& node : arena->nodes) node = ArenaNode{Op::constant, no_node, no_node, no_node, 1234.5, 0};
    // Growing to four times the size will normally move the storage as well, so a pointer kept
    // into the old nodes would also show up, not just an index.
    arena->nodes.resize(arena->nodes.size() * 4);
    Results after = evaluate(tape);
    EXPECT_EQ(after.value, before.value);
    EXPECT_EQ(after.gradient, before.gradient);
    EXPECT_EQ(after.hessian, before.hessian);
}

}  // namespace
}  // namespace vek::rt

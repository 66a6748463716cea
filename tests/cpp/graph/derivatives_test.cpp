/*
 * Checks derivative graphs in three ways: by value against finite differences, by value against a
 * hand-written table of special points, and by the structure of the nodes they build. Requests
 * such as jacobian_pattern, want_blocks, gradient and tangents append nodes to the equation's
 * arena and hand back node ids, so the tests evaluate the arena after making them and then look
 * those ids up. Equations also keep derivative structures between requests, and several tests rely
 * on a repeated request returning the same ids without growing the arena.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/py_error.hpp"
#include "derivative_reference.hpp"
#include "graph/derivatives.hpp"
#include "graph/hessian.hpp"
#include "graph/sparse_hessian.hpp"

namespace vek::rt {
namespace {

using namespace reference;

// Row i owns the entries rowptr[i] up to rowptr[i + 1], and partial[e] is a node id looked up in
// `values`, which must be evaluated after the pattern was built. Positions without an entry stay
// 0, so comparing the result also checks that what the pattern left out is really zero. With
// rowptr {0, 3, 5, 6}, row 1 takes entries 3 and 4.
std::vector<double> dense_jacobian(JacobianPattern const& jp, std::vector<double> const& values) {
    std::size_t n = jp.pattern.columns;
    std::vector<double> dense((jp.pattern.rowptr.size() - 1) * n, 0.0);
    for (std::size_t i = 0; i + 1 < jp.pattern.rowptr.size(); ++i)
        for (auto e = jp.pattern.rowptr[i]; e < jp.pattern.rowptr[i + 1]; ++e)
            dense[i * n + jp.pattern.col[e]] = values[jp.partial[e]];
    return dense;
}

// The length of `a` sets the range, so `b` must be at least as long. Zero terms are not skipped: 0
// times infinity gives NaN, which the special-point test counts on.
double dot(std::vector<double> const& a, std::vector<double> const& b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

// The matrix is row-major and its row count follows from the length of `v`, which must not be
// empty. Nine entries and a vector of three give three rows.
std::vector<double> times(std::vector<double> const& matrix, std::vector<double> const& v) {
    std::vector<double> out(matrix.size() / v.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        for (std::size_t j = 0; j < v.size(); ++j) out[i] += matrix[i * v.size() + j] * v[j];
    return out;
}

class DerivativeCase : public ::testing::TestWithParam<FunctionCase> {};

TEST_P(DerivativeCase, GradientMatchesFiniteDifferences) {
    auto [eq, out] = make_case(GetParam());
    auto const& point = GetParam().point;
    JacobianPattern const& jp = jacobian_pattern(eq);
    // Must come after jacobian_pattern, since the vector has one value for each node that exists
    // at the moment of the call.
    auto values = evaluate_nodes(*eq.arena, point);
    EXPECT_TRUE(near(dense_jacobian(jp, values), fd_gradient(*eq.arena, out, point), 1e-7));
}

TEST_P(DerivativeCase, DirectionalProductsMatchFiniteDifferences) {
    auto [eq, out] = make_case(GetParam());
    auto const& point = GetParam().point;
    // A direction has one component per symbol, while a weight has one per output, here a single
    // one.
    std::vector<double> const v{0.3, -1.1, 0.7};
    std::vector<double> const weight{1.7};
    // The blocks are held by value, so the later requests on the same equation cannot change them.
    auto jvp = want_blocks(eq, Want::Jvp).block1;
    auto vjp = want_blocks(eq, Want::Vjp).block1;
    auto hvp = want_blocks(eq, Want::Hvp).block2;

    // The primal output keeps its id as derivative nodes are appended, so the references can be
    // computed at this stage too.
    auto g = fd_gradient(*eq.arena, out, point);
    auto h = fd_hessian(*eq.arena, out, point);
    // Tangents and weights are both read through seed slots, so the arena is evaluated once with
    // each. In the weighted run the seeds past slot 0 are NaN, which does no harm because pick
    // reads just the vjp nodes there.
    auto along_v = evaluate_nodes(*eq.arena, point, v);
    auto weighted = evaluate_nodes(*eq.arena, point, weight);
    EXPECT_TRUE(near(pick(along_v, jvp), {dot(g, v)}, 1e-7)) << "jvp";
    std::vector<double> weighted_g;
    for (double gj : g) weighted_g.push_back(weight[0] * gj);
    EXPECT_TRUE(near(pick(weighted, vjp), weighted_g, 1e-7)) << "vjp";
    // The tolerance is looser than for first derivatives because the reference Hessian is itself
    // less accurate.
    EXPECT_TRUE(near(pick(along_v, hvp), times(h, v), 1e-5)) << "hvp";
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, DerivativeCase, ::testing::ValuesIn(function_cases()), case_name);

// Several outputs: each Jacobian row, the weighted sum of rows and the
// Jacobian times a direction.
TEST(DerivativeOutputs, JacobianVjpAndJvpOfSeveralOutputs) {
    auto arena = std::make_shared<Arena>();
    Expr x = Expr::of(*arena, arena->symbol("x")), y = Expr::of(*arena, arena->symbol("y")),
         z = Expr::of(*arena, arena->symbol("z"));
    // The rows are chosen to have different gaps: the first output depends on x, y and z, the
    // second on x and z, the third on y alone.
    std::vector<std::uint32_t> outs{(x * y + f1(Op::sin, z)).node, (f1(Op::exp, x) / z).node, y.node};
    Equation eq = make_equation(arena, outs);
    std::vector<double> const point{0.4, -1.2, 0.9}, v{1.0, 0.5, -2.0}, w{0.25, -3.0, 1.5};

    auto const& jp = jacobian_pattern(eq);
    auto jvp = want_blocks(eq, Want::Jvp).block1;
    auto vjp = want_blocks(eq, Want::Vjp).block1;

    // Built row by row from one gradient per output, which gives the row-major layout that
    // dense_jacobian produces.
    std::vector<double> jacobian;
    for (auto out : outs) {
        auto row = fd_gradient(*arena, out, point);
        jacobian.insert(jacobian.end(), row.begin(), row.end());
    }
    // The vjp is the weights times the Jacobian, so it sums over outputs and has one entry per
    // symbol. The y entry is 0.25 * 0.4 + 1.5 = 1.6: x from the first output, nothing from the
    // second, 1 from the third.
    std::vector<double> weighted_rows(3, 0.0);
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) weighted_rows[j] += w[i] * jacobian[i * 3 + j];

    EXPECT_TRUE(near(dense_jacobian(jp, evaluate_nodes(*arena, point)), jacobian, 1e-7));
    EXPECT_TRUE(near(pick(evaluate_nodes(*arena, point, v), jvp), times(jacobian, v), 1e-7));
    EXPECT_TRUE(near(pick(evaluate_nodes(*arena, point, w), vjp), weighted_rows, 1e-7));
    // The rows hold 3, 2 and 1 entries, so the running ends are 3, 5 and 6.
    EXPECT_EQ(jp.pattern.rowptr, (std::vector<std::uint64_t>{0, 3, 5, 6}));
    EXPECT_EQ(jp.pattern.col, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 1}));
}

// Points where the rule table decides what the derivative is.
struct SpecialPoint {
    std::string name;
    std::function<Expr(Expr, Expr)> build;
    std::vector<double> point;
    // Expected partials by x and then y. They follow the rule table even where the ordinary
    // derivative does not exist, as at a tie of max.
    std::vector<double> gradient;
};

void PrintTo(SpecialPoint const& c, std::ostream* os) { *os << c.name; }

class DerivativeSpecialPoint : public ::testing::TestWithParam<SpecialPoint> {};

// Equality is tested first because inf - inf is NaN and would fail the difference test. A wanted 0
// allows no error at all, while 0.6 allows 6e-16, a few units in the last place.
bool matches(double got, double want) {
    return got == want || (std::isnan(got) && std::isnan(want)) || std::fabs(got - want) <= 1e-15 * std::fabs(want);
}

// Reverse and forward mode share the rule table, so both must give the same
// numbers: the gradient, and the tangents along each unit direction, which
// are the gradient dotted with that direction (an infinite partial times a
// zero direction component makes a NaN tangent, as it should).
TEST_P(DerivativeSpecialPoint, ReverseAndForwardModeGiveTheRuleTableValue) {
    auto const& c = GetParam();
    auto arena = std::make_shared<Arena>();
    Expr x = Expr::of(*arena, arena->symbol("x")), y = Expr::of(*arena, arena->symbol("y"));
    Expr f = c.build(x, y);
    // Both modes have to build their nodes before the arena is evaluated, so that the ids they
    // return lie within the vector of values.
    GradientList g = gradient(*arena, f.node);
    std::uint32_t outs[] = {f.node};
    std::uint32_t tangent = tangents(*arena, outs)[0];

    auto values = evaluate_nodes(*arena, c.point);
    for (std::size_t j = 0; j < 2; ++j) {
        std::vector<double> unit(2, 0.0);
        unit[j] = 1.0;
        double reverse = values[g.by_symbol[j]];
        // The unit direction feeds the seeds, so the single tangent node yields the partial for
        // symbol j.
        double forward = evaluate_nodes(*arena, c.point, unit)[tangent];
        EXPECT_TRUE(matches(reverse, c.gradient[j])) << "reverse d/d" << "xy"[j] << " = " << reverse;
        // For pow at (0, 0) the gradient is {0, -inf}: along x the expected tangent is 0 * 1 +
        // (-inf) * 0 = NaN, along y it is -inf.
        EXPECT_TRUE(matches(forward, dot(c.gradient, unit))) << "forward d/d" << "xy"[j] << " = " << forward;
    }
}

double const inf = std::numeric_limits<double>::infinity();

// The pow rows pin values that plain formulas would lose. At (0, 2) the y partial is 0, though 0^2
// * log 0 is 0 * -inf = NaN; at (0, 0) the x partial is 0, though 0 * 0^-1 is NaN as well, and the
// y partial is 1 * log 0 = -inf. At (2, 3) the ordinary formulas hold: 3 * 2^2 = 12 and 8 log 2.
INSTANTIATE_TEST_SUITE_P(
    RuleTable, DerivativeSpecialPoint,
    ::testing::Values(
        SpecialPoint{"max_tie_splits", [](Expr x, Expr y) { return f2(Op::max, x, y); }, {1.0, 1.0}, {0.5, 0.5}},
        SpecialPoint{"min_tie_splits", [](Expr x, Expr y) { return f2(Op::min, x, y); }, {-2.0, -2.0}, {0.5, 0.5}},
        SpecialPoint{"max_larger_takes_all", [](Expr x, Expr y) { return f2(Op::max, x, y); }, {1.0, 3.0},
                     {0.0, 1.0}},
        SpecialPoint{"pow_zero_base_square", [](Expr x, Expr y) { return f2(Op::pow, x, y); }, {0.0, 2.0},
                     {0.0, 0.0}},
        SpecialPoint{"pow_zero_base_zero_exponent", [](Expr x, Expr y) { return f2(Op::pow, x, y); }, {0.0, 0.0},
                     {0.0, -inf}},
        SpecialPoint{"pow_ordinary", [](Expr x, Expr y) { return f2(Op::pow, x, y); }, {2.0, 3.0},
                     {12.0, 8.0 * std::log(2.0)}},
        SpecialPoint{"select_true_branch",
                     [](Expr x, Expr y) {
                         // 1 < 2 selects x x, so the x partial is 2 and y, which occurs in the
                         // condition and the other branch, gets 0.
                         return ternary(Op::select, f2(Op::lt, x, y), x * x, lit(3.0) * y);
                     },
                     {1.0, 2.0}, {2.0, 0.0}},
        SpecialPoint{"select_false_branch",
                     [](Expr x, Expr y) {
                         // 3 < 2 is false, so 3 y is selected and x gets 0.
                         return ternary(Op::select, f2(Op::lt, x, y), x * x, lit(3.0) * y);
                     },
                     {3.0, 2.0}, {0.0, 3.0}},
        SpecialPoint{"abs_negative", [](Expr x, Expr y) { return f1(Op::abs, x) + y; }, {-2.0, 1.0}, {-1.0, 1.0}},
        SpecialPoint{"hypot", [](Expr x, Expr y) { return f2(Op::hypot, x, y); }, {3.0, 4.0}, {0.6, 0.8}},
        // Dividing twice instead of squaring keeps these finite and non-zero.
        SpecialPoint{"atan2_huge_arguments", [](Expr x, Expr y) { return f2(Op::atan2, x, y); }, {1e200, 1e200},
                     {5e-201, -5e-201}},
        SpecialPoint{"div_tiny_denominator", [](Expr x, Expr y) { return x / y; }, {1e-200, 1e-200},
                     {1e200, -1e200}}),
    [](auto const& info) { return info.param.name; });

// GoogleTest makes a new fixture object for each test, so no nodes carry over between tests. The
// arena must be declared before the symbols, because members are initialised in declaration order
// and the symbols are made in it.
struct DerivativeArena : ::testing::Test {
    ArenaPtr arena = std::make_shared<Arena>();
    Expr x = Expr::of(*arena, arena->symbol("x"));
    Expr y = Expr::of(*arena, arena->symbol("y"));
    Expr z = Expr::of(*arena, arena->symbol("z"));

    Equation equation(std::vector<Expr> const& outputs) {
        std::vector<std::uint32_t> ids;
        // Literals have no arena and therefore no node, so they are made constant nodes to serve
        // as outputs.
        for (auto const& e : outputs) ids.push_back(e.arena ? e.node : arena->constant_node(e.value));
        return make_equation(arena, ids);
    }
    // Scans the whole arena, including nodes that no result refers to, so it also finds nodes that
    // were built and then dropped.
    bool has_op(Op op) const {
        for (auto const& node : arena->nodes)
            if (node.op == op) return true;
        return false;
    }
};

// Compares node ids, not values: the gradient must be the existing y and x nodes, with no leftover
// multiplication by 1. A symbol the product does not contain gets a constant 0 node, not a missing
// entry.
TEST_F(DerivativeArena, ProductGradientIsTheOtherFactor) {
    GradientList g = gradient(*arena, (x * y).node);
    EXPECT_EQ(g.by_symbol[0], y.node);
    EXPECT_EQ(g.by_symbol[1], x.node);
    EXPECT_EQ((*arena)[g.by_symbol[2]].op, Op::constant);
    EXPECT_EQ((*arena)[g.by_symbol[2]].value, 0.0);
    EXPECT_TRUE(arena->sealed);
}

// Under LeanForms derivative products are built in a normal form: negations
// moved out of products into constant factors, constant factors joined, a
// repeated term doubled. For f = 100 (y - x x)^2, with u = y - x x, the rule
// forms give df/dy = 100u + 100u and df/dx = t + t with t = (-(100u + 100u)) x;
// the normal form is 200 u and (-400 u) x, which must round the same
// (overflow included) and build no negation. Without it the rule forms stay.
TEST_F(DerivativeArena, NormalFormsRoundAsTheRuleForms) {
    Expr u = y + -(x * x);
    Expr f = lit(100.0) * (u * u);
    // Counts over the whole arena, so it starts from the negation in u and those of the rule
    // forms; what matters below is that the count does not rise.
    auto negations = [&] { return std::count_if(arena->nodes.begin(), arena->nodes.end(), [](ArenaNode const& n) {
                               return n.op == Op::neg;
                           }); };
    // Has to be taken before `lean` exists, so that it holds the rule forms.
    GradientList const rules = gradient(*arena, f.node);
    EXPECT_EQ((*arena)[rules.by_symbol[1]].op, Op::add) << "the rule forms sum both terms of the square";
    auto const before = negations();
    // Stays in force until the end of the test, so the second gradient of the same function is
    // built in the normal form.
    LeanForms lean;
    GradientList g = gradient(*arena, f.node);
    EXPECT_EQ(negations(), before);
    ArenaNode const& dy = (*arena)[g.by_symbol[1]];
    ASSERT_EQ(dy.op, Op::mul);
    // Adding both value fields finds the constant whichever operand it is, provided the other
    // operand's field is 0.
    EXPECT_EQ((*arena)[dy.a].value + (*arena)[dy.b].value, 200.0) << "one product of u and the constant 200";
    ArenaNode const& dx = (*arena)[g.by_symbol[0]];
    ASSERT_EQ(dx.op, Op::mul);
    // The operands of the product may stand in either order, so the one that is not x is taken.
    ArenaNode const& scaled_u = (*arena)[dx.a == x.node ? dx.b : dx.a];
    ASSERT_EQ(scaled_u.op, Op::mul);
    EXPECT_EQ((*arena)[scaled_u.a].value + (*arena)[scaled_u.b].value, -400.0) << "x times the product -400 u";

    double const inf = std::numeric_limits<double>::infinity();
    // The later points force overflow at different stages: x x x in the x partial for 1e150, x x
    // for 1e200, and 100 u for y = 1e307. The last one starts from an infinity.
    double const points[][2] = {{0.3, -1.7}, {-2.5, 7.25}, {1e150, 3.0}, {1e200, 1e-3}, {3.0, 1e307}, {-inf, 2.0}};
    for (auto const& p : points) {
        // The fixture also registers z, so the point needs a third coordinate although f does not
        // use it.
        std::vector<double> values = evaluate_nodes(*arena, std::vector<double>{p[0], p[1], 0.0});
        double const uu = p[1] + -(p[0] * p[0]);
        // Doubling is exact in binary floating point short of overflow, so 100u + 100u and 200u
        // round alike. These lines spell out the rule forms step by step as the expected result.
        double const w = 100.0 * uu + 100.0 * uu;
        double const t = -w * p[0];
        // Comparing bits is stricter than ==, which would treat 0.0 and -0.0 as equal.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(values[g.by_symbol[1]]), std::bit_cast<std::uint64_t>(w)) << p[0];
        EXPECT_EQ(std::bit_cast<std::uint64_t>(values[g.by_symbol[0]]), std::bit_cast<std::uint64_t>(t + t)) << p[0];
        for (std::size_t k : {0, 1})
            EXPECT_EQ(std::bit_cast<std::uint64_t>(values[rules.by_symbol[k]]),
                      std::bit_cast<std::uint64_t>(values[g.by_symbol[k]])) << p[0];
    }
}

// In a chained sum of squares every negation of the second derivatives ends
// in a constant factor or a fused multiply-subtract: the Hessian's program
// has no negation step of its own.
TEST(DerivativeOutputs, ChainedSquaresNeedNoNegationSteps) {
    auto arena = std::make_shared<Arena>();
    std::vector<Expr> x;
    for (char name : std::string("abcdef")) x.push_back(Expr::of(*arena, arena->symbol(std::string(1, name))));
    Expr sum = lit(0.0);
    // Six symbols give five links, each joining neighbours through 100 (x[i+1] - x[i]^2)^2 + (1 -
    // x[i])^2.
    for (std::size_t i = 0; i + 1 < x.size(); ++i) {
        Expr u = x[i + 1] + -(x[i] * x[i]);
        Expr v = lit(1.0) + -x[i];
        sum = sum + lit(100.0) * (u * u) + v * v;
    }
    Equation eq = make_equation(arena, {sum.node});
    sparse_hessian_plan(eq);
    Program program = build_program(eq, Want::SparseHessianEntries);
    // Without this check an empty program would pass the loop below without testing anything.
    ASSERT_FALSE(program.steps().empty());
    // A step whose target is a neg node is accepted only if it is fused, meaning the negation is
    // done as part of another operation.
    for (Instruction const& step : program.steps())
        EXPECT_TRUE(step.fused() || program.nodes[step.target].op != Op::neg) << "step of node " << step.target;
}

// The derivative of exp(x) is exp(x), so the gradient must be the id of the function's own node
// and not a second exp or a product with 1.
TEST_F(DerivativeArena, ExpReusesItsOwnNode) {
    Expr e = f1(Op::exp, x);
    EXPECT_EQ(gradient(*arena, e.node).by_symbol[0], e.node);
}

TEST_F(DerivativeArena, PatternLeavesOutStructuralZerosOnly) {
    Expr nan = Expr::of(*arena, arena->constant_node(NAN));
    // Three rows with different outcomes: sign(x) has a constant zero derivative and leaves its
    // row empty, x leaves a constant 1, and x * nan + y leaves a NaN and a 1.
    Equation eq = equation({f1(Op::sign, x), x, x * nan + y});
    JacobianPattern const& jp = jacobian_pattern(eq);
    EXPECT_EQ(jp.pattern.rowptr, (std::vector<std::uint64_t>{0, 0, 1, 3}));
    EXPECT_EQ(jp.pattern.col, (std::vector<std::uint32_t>{0, 0, 1}));
    ArenaNode const& one = (*arena)[jp.partial[0]];
    EXPECT_EQ(one.op, Op::constant);
    EXPECT_EQ(one.value, 1.0);
    EXPECT_TRUE(std::isnan((*arena)[jp.partial[1]].value)) << "a NaN constant derivative is an entry";
    // The column count is the number of symbols in the arena, so z counts although no output uses
    // it.
    EXPECT_EQ(jp.pattern.columns, 3u);
    // Asking for the constant 0.0 again must return the existing node, so the ids can be compared
    // directly.
    EXPECT_EQ(jp.zero, arena->constant_node(0.0));
}

// The pattern sweeps each output over the nodes it reaches only; it must
// build the very nodes, in the same order, that a full reverse sweep per
// output builds, and keep the same entries.
TEST(DerivativeOutputs, PatternBuildsWhatAFullSweepPerOutputBuilds) {
    // Runs the same code on both arenas, so they start with identical nodes and any later
    // difference comes from the derivatives. The outputs include an exp shared by two of them, a
    // bare symbol and a constant, whose row is empty.
    auto build = [](Arena& arena) {
        Expr x = Expr::of(arena, arena.symbol("x")), y = Expr::of(arena, arena.symbol("y")),
             z = Expr::of(arena, arena.symbol("z"));
        Expr shared = f1(Op::exp, x * y);
        Expr picked = ternary(Op::select, f2(Op::lt, x, z), x * x, f2(Op::pow, y, z));
        return std::vector<std::uint32_t>{(shared * z + f1(Op::sin, y)).node, f1(Op::cos, z).node,
                                          (shared / (z + lit(2.0))).node, y.node, picked.node,
                                          arena.constant_node(4.0), (z * lit(0.0) + -z).node};
    };
    auto arena = std::make_shared<Arena>();
    Equation eq = make_equation(arena, build(*arena));
    JacobianPattern const& jp = jacobian_pattern(eq);

    Arena reference;
    std::vector<std::uint32_t> outs = build(reference);
    // Requested before the first sweep because the comparison below depends on the order in which
    // nodes are created.
    reference.constant_node(0.0);
    // The loop appends only the end of each row, so the leading 0 of rowptr must already be there
    // in a default pattern.
    JacobianPattern expected;
    for (auto out : outs) {
        GradientList g = gradient(reference, out);
        for (std::uint32_t j = 0; j < g.by_symbol.size(); ++j) {
            ArenaNode const& d = reference[g.by_symbol[j]];
            // Drops an entry only when its node is a constant equal to zero. A NaN constant fails
            // the comparison and is kept, as is an expression that merely evaluates to zero at
            // some point.
            if (d.op == Op::constant && d.value == 0.0) continue;
            expected.partial.push_back(g.by_symbol[j]);
            expected.pattern.col.push_back(j);
        }
        expected.pattern.rowptr.push_back(expected.partial.size());
    }
    EXPECT_EQ(jp.partial, expected.partial);
    EXPECT_EQ(jp.pattern.rowptr, expected.pattern.rowptr);
    EXPECT_EQ(jp.pattern.col, expected.pattern.col);
    // Has to hold before the loop, which uses the same ids in both arenas.
    ASSERT_EQ(arena->size(), reference.size());
    for (std::uint32_t id = 0; id < reference.size(); ++id) {
        ArenaNode const &got = (*arena)[id], &want = reference[id];
        // Operands are compared as ids, so two graphs that compute the same thing but were built
        // in a different order do not pass.
        EXPECT_TRUE(got.op == want.op && got.a == want.a && got.b == want.b && got.c == want.c &&
                    same_node(got, want))
            << "node " << id;
    }
}

TEST_F(DerivativeArena, DerivativeStructuresAreBuiltOnce) {
    Equation eq = equation({f1(Op::sin, x * y), f1(Op::exp, z)});
    JacobianPattern const* first = &jacobian_pattern(eq);
    want_blocks(eq, Want::Vjp);
    want_blocks(eq, Want::Jvp);
    // Taken once the pattern, Vjp and Jvp have been requested, so any growth after this line means
    // that something was built twice.
    auto size = arena->size();
    EXPECT_EQ(&jacobian_pattern(eq), first);
    auto again_vjp = want_blocks(eq, Want::Vjp).block1;
    auto again_jvp = want_blocks(eq, Want::Jvp).block1;
    EXPECT_EQ(arena->size(), size);
    EXPECT_EQ(again_vjp, eq.vjp_parts->product);
    EXPECT_EQ(again_jvp, eq.jvp_parts->product);
}

// A constant exponent has no derivative, so neither mode may build the
// logarithm that the exponent's rule would need.
TEST_F(DerivativeArena, ZeroContributionsAreNeverBuilt) {
    Expr cube = f2(Op::pow, x, lit(3.0));
    std::uint32_t outs[] = {cube.node};
    // The results are not needed: the calls run for the nodes they add, which has_op then
    // searches.
    gradient(*arena, cube.node);
    tangents(*arena, outs);
    EXPECT_FALSE(has_op(Op::log));
}

TEST_F(DerivativeArena, GradientBlocksAndScatterData) {
    Equation eq = equation({x * y, f1(Op::sin, z)});
    WantBlocks value = want_blocks(eq, Want::Value);
    WantBlocks grad = want_blocks(eq, Want::Gradient);
    WantBlocks jac = want_blocks(eq, Want::Jacobian);
    // Read after the requests above, which leave the pattern in the equation. For these outputs it
    // has rows {x, y} and {z}.
    JacobianPattern const& jp = *eq.jacobian_pattern;
    // A value request fills block0 alone, a gradient request puts the stored partials in block1,
    // and a Jacobian request delivers both along with the row and column structure.
    EXPECT_EQ(value.block0, eq.outputs);
    EXPECT_TRUE(value.block1.empty() && value.block2.empty());
    EXPECT_TRUE(grad.block0.empty());
    EXPECT_EQ(grad.block1, jp.partial);
    EXPECT_EQ(jac.block0, eq.outputs);
    EXPECT_EQ(jac.block1, jp.partial);
    EXPECT_EQ(jac.extras.jacobian_rows, jp.pattern.rowptr);
    EXPECT_EQ(jac.extras.jacobian_cols, jp.pattern.col);
    EXPECT_EQ(jac.extras.dense_columns, 3u);
}

TEST_F(DerivativeArena, HessianBlocksCarryTheFirstPlan) {
    Equation eq = equation({x * y + f1(Op::sin, z)});
    WantBlocks blocks = want_blocks(eq, Want::Hessian);
    // The plan is fetched after the blocks, so equal ids in block2 also show that both came from
    // the same derivative nodes.
    HessianPlan const& plan = hessian_plans(eq)[0];
    EXPECT_EQ(blocks.block1, eq.jacobian_pattern->partial);
    EXPECT_EQ(blocks.block2, plan.compressed);
    EXPECT_EQ(blocks.extras.hessian_color, plan.coloring.color);
    EXPECT_EQ(blocks.extras.hessian_scatter, plan.coloring.scatter);
    EXPECT_EQ(blocks.extras.hessian_cell, plan.coloring.cell);
    EXPECT_EQ(blocks.extras.dense_columns, 3u);
}

// A directional program reads the whole direction the caller passes, even
// when some components never reach an output: here the direction along y
// (Jvp, Hvp) and the weight of the constant output (Vjp) are dead.
TEST_F(DerivativeArena, DirectionalProgramsReadTheWholeDirection) {
    Equation single = equation({x * x + f1(Op::sign, y) + z});
    Equation pair = equation({x * x, lit(2.0)});
    Program jvp = build_program(single, Want::Jvp);
    Program hvp = build_program(single, Want::Hvp);
    Program vjp = build_program(pair, Want::Vjp);
    // The three symbols are followed by three direction components, which makes 6 columns. The Vjp
    // has one weight per output instead: 3 + 2 = 5.
    EXPECT_EQ(jvp.input_columns(), 6u);
    EXPECT_EQ(hvp.input_columns(), 6u);
    EXPECT_EQ(vjp.input_columns(), 5u);
    // The middle size of 2 matches the partials that remain, 2x and 1, as the derivative of
    // sign(y) is a constant zero. The product itself keeps 3 entries, one per symbol.
    EXPECT_EQ(hvp.block_sizes, (std::array<std::uint64_t, 3>{1, 2, 3}));
    EXPECT_EQ(vjp.block_sizes, (std::array<std::uint64_t, 3>{2, 3, 0}));
}

TEST_F(DerivativeArena, HvpNeedsExactlyOneOutput) {
    Equation eq = equation({x, y});
    // A try block is used so that the error code can be checked as well as the type. FAIL returns
    // from the test, and an exception of another type would leave the block and be reported by
    // GoogleTest as a failure.
    try {
        want_blocks(eq, Want::Hvp);
        FAIL() << "expected a refusal";
    } catch (py::PyError const& e) {
        EXPECT_EQ(e.code, errc::not_univariate);
    }
    // The refusal must leave the equation without Hvp parts, so that a later request cannot find a
    // half-built result.
    EXPECT_FALSE(eq.hvp_parts.has_value());
}

}  // namespace
}  // namespace vek::rt

#include "core/arena.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/expr.hpp"
#include "core/py_error.hpp"

namespace vek::rt {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(Arena, SymbolsKeepByteOrderAndRenumberSlots) {
    Arena arena;
    EXPECT_EQ(arena.symbol("b"), 0u);
    EXPECT_EQ(arena.symbol("a"), 1u);
    EXPECT_EQ(arena[0].slot, 1u);
    EXPECT_EQ(arena[1].slot, 0u);
    EXPECT_EQ(arena.symbol("a"), 1u);
    EXPECT_EQ(arena.symbol(""), 2u);  // the empty name sorts first
    EXPECT_EQ(arena.names, (std::vector<std::string>{"", "a", "b"}));
    EXPECT_EQ(arena.name_nodes, (std::vector<std::uint32_t>{2, 1, 0}));
    EXPECT_EQ(arena.symbol("ab"), 3u);  // a prefix sorts before its extensions
    EXPECT_EQ(arena[3].slot, 2u);
    EXPECT_EQ(arena[0].slot, 3u);
}

TEST(Arena, SealedRefusesOnlyNewNames) {
    Arena arena;
    auto x = arena.symbol("x");
    arena.sealed = true;
    EXPECT_EQ(arena.symbol("x"), x);
    EXPECT_EQ(arena.symbol("y"), no_node);
    auto before = arena.size();
    arena.apply(Op::sin, x);
    EXPECT_EQ(arena.size(), before + 1);
}

TEST(Arena, RewriteRules) {
    Arena arena;
    auto x = arena.symbol("x");
    auto y = arena.symbol("y");
    auto zero = arena.constant_node(0.0), one = arena.constant_node(1.0), two = arena.constant_node(2.0);
    EXPECT_EQ(arena.apply(Op::add, x, zero), x);
    EXPECT_EQ(arena.apply(Op::add, zero, x), x);
    EXPECT_EQ(arena.apply(Op::mul, x, one), x);
    EXPECT_EQ(arena.apply(Op::mul, one, x), x);
    EXPECT_EQ(arena.apply(Op::mul, x, zero), zero);
    EXPECT_EQ(arena.apply(Op::mul, zero, x), zero);
    EXPECT_EQ(arena.apply(Op::div, x, x), one);
    EXPECT_EQ(arena.apply(Op::div, zero, x), zero);
    EXPECT_EQ(arena.apply(Op::div, x, one), x);
    EXPECT_EQ(arena.apply(Op::pow, x, zero), one);
    EXPECT_EQ(arena.apply(Op::pow, x, one), x);
    auto xx = arena.apply(Op::pow, x, two);
    EXPECT_EQ(arena[xx].op, Op::mul);
    EXPECT_EQ(arena[xx].a, x);
    EXPECT_EQ(arena[xx].b, x);
    auto neg = arena.apply(Op::neg, x);
    EXPECT_EQ(arena.apply(Op::neg, neg), x);
    auto q = arena.apply(Op::div, x, y);
    EXPECT_EQ(arena.apply(Op::mul, q, y), x);
    EXPECT_EQ(arena.apply(Op::mul, y, q), x);
    EXPECT_NE(arena.apply(Op::div, y, x), q);
    // No other identity: x - x and x + x stay as built.
    auto diff = arena.apply(Op::add, x, neg);
    EXPECT_EQ(arena[diff].op, Op::add);
    EXPECT_EQ(arena[arena.apply(Op::abs, arena.apply(Op::abs, x))].op, Op::abs);
}

TEST(Arena, CommutativeOperandsAreOrderedAfterSimplification) {
    Arena arena;
    auto x = arena.symbol("x");
    auto y = arena.symbol("y");
    EXPECT_EQ(arena.apply(Op::add, x, y), arena.apply(Op::add, y, x));
    for (Op op : {Op::mul, Op::hypot, Op::max, Op::min}) {
        auto n = arena.apply(op, y, x);
        EXPECT_EQ(n, arena.apply(op, x, y));
        EXPECT_EQ(arena[n].a, x);
    }
    EXPECT_NE(arena.apply(Op::atan2, x, y), arena.apply(Op::atan2, y, x));
    EXPECT_NE(arena.apply(Op::pow, x, y), arena.apply(Op::pow, y, x));
}

TEST(Arena, ConstantsHashConsByDoubleEquality) {
    Arena arena;
    auto z = arena.constant_node(0.0);
    EXPECT_EQ(arena.constant_node(0.0), z);
    EXPECT_EQ(arena.constant_node(-0.0), z);
    auto n1 = arena.constant_node(nan);
    auto n2 = arena.constant_node(nan);
    EXPECT_NE(n1, n2);
    EXPECT_EQ(arena.size(), 3u);
}

TEST(Arena, FoldingUsesScalarMeanings) {
    Arena arena;
    auto zero = arena.constant_node(0.0);
    EXPECT_EQ(arena.apply(Op::sin, zero), zero);
    EXPECT_EQ(arena.size(), 1u);
    auto inf = arena.apply(Op::div, arena.constant_node(1.0), zero);
    EXPECT_EQ(arena[inf].value, INFINITY);
    auto lg = arena.apply(Op::log, arena.constant_node(-1.0));
    EXPECT_TRUE(std::isnan(arena[lg].value));
    auto lt = arena.apply(Op::lt, arena.constant_node(2.0), arena.constant_node(3.0));
    EXPECT_EQ(arena[lt].value, 1.0);
}

TEST(Arena, SelectFoldsStructurally) {
    Arena arena;
    auto x = arena.symbol("x");
    auto t = arena.symbol("t");
    auto f = arena.symbol("f");
    EXPECT_EQ(arena.apply(Op::select, arena.constant_node(0.0), t, f), f);
    EXPECT_EQ(arena.apply(Op::select, arena.constant_node(-0.0), t, f), f);
    EXPECT_EQ(arena.apply(Op::select, arena.constant_node(nan), t, f), t);
    EXPECT_EQ(arena.apply(Op::select, x, t, t), t);
    auto s = arena.apply(Op::select, x, t, f);
    EXPECT_EQ(arena[s].op, Op::select);
    EXPECT_EQ(arena[s].c, f);
}

TEST(Arena, HashIndexSizing) {
    Arena arena;
    arena.constant_node(0.0);
    EXPECT_EQ(arena.hash_index.size(), 64u);
    for (int i = 1; i < 32; ++i) arena.constant_node(i);
    EXPECT_EQ(arena.size(), 32u);
    EXPECT_EQ(arena.hash_index.size(), 64u);
    arena.constant_node(5.0);  // found, but the table grows first: 2*32+2 > 64
    EXPECT_EQ(arena.hash_index.size(), 128u);
    EXPECT_EQ(arena.size(), 32u);
}

TEST(Arena, HashIsTheMixOfFields) {
    // Pins the hash so that tables rebuilt from stored images probe alike.
    ArenaNode n{Op::add, 1, 2, no_node, 0.0, 0};
    EXPECT_EQ(node_hash(n), node_hash(ArenaNode{Op::add, 1, 2, no_node, 5.0, 0}));
    EXPECT_NE(node_hash(n), node_hash(ArenaNode{Op::add, 2, 1, no_node, 0.0, 0}));
    EXPECT_NE(node_hash(ArenaNode{Op::constant, no_node, no_node, no_node, 0.0, 0}),
              node_hash(ArenaNode{Op::constant, no_node, no_node, no_node, -0.0, 0}));
}

TEST(Expr, LiteralsFoldWithoutAnArena) {
    auto r = binary(Op::add, Expr::literal(2), Expr::literal(3));
    EXPECT_EQ(r.arena, nullptr);
    EXPECT_EQ(r.value, 5.0);
    EXPECT_EQ(binary(Op::div, Expr::literal(1), Expr::literal(0)).value, INFINITY);
    EXPECT_EQ(ternary(Op::select, Expr::literal(nan), Expr::literal(2), Expr::literal(3)).value, 2.0);
    EXPECT_EQ(ternary(Op::select, Expr::literal(0.0), Expr::literal(2), Expr::literal(3)).value, 3.0);
}

TEST(Expr, FailuresTravelAndTheFirstWins) {
    auto bad = Expr::failure(errc::sealed_arena);
    Arena arena;
    auto x = Expr::of(arena, arena.symbol("x"));
    EXPECT_TRUE(unary(Op::sin, bad).failed);
    EXPECT_EQ(binary(Op::add, x, bad).code, errc::sealed_arena);
    auto other = Expr::failure(errc::no_graph);
    EXPECT_EQ(ternary(Op::select, x, other, bad).code, errc::no_graph);
}

TEST(Expr, TernaryMakesLiteralConstantsFalseBranchFirst) {
    Arena arena;
    auto c = Expr::of(arena, arena.symbol("c"));
    auto s = ternary(Op::select, c, Expr::literal(7), Expr::literal(9));
    EXPECT_EQ(arena[1].value, 9.0);
    EXPECT_EQ(arena[2].value, 7.0);
    EXPECT_EQ(arena[s.node].op, Op::select);
}

TEST(Expr, NamingNeedsACurrentArenaAndScopesNest) {
    EXPECT_THROW(name_symbol("x"), py::PyError);
    auto outer = std::make_shared<Arena>();
    auto inner = std::make_shared<Arena>();
    {
        ArenaScope a(outer);
        name_symbol("x");
        {
            ArenaScope b(inner);
            name_symbol("y");
            name_symbol("z");
        }
        EXPECT_EQ(current_arena(), outer);
        inner->sealed = true;
        {
            ArenaScope b(inner);
            auto e = name_symbol("w");
            EXPECT_TRUE(e.failed);
            EXPECT_EQ(e.code, errc::sealed_arena);
        }
    }
    EXPECT_EQ(current_arena(), nullptr);
    EXPECT_EQ(outer->names.size(), 1u);
    EXPECT_EQ(inner->names.size(), 2u);
    EXPECT_EQ(outer.use_count(), 1);
}

}  // namespace
}  // namespace vek::rt

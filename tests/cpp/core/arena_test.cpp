/*
 * Pins down how an arena interns expression nodes and how expressions are built on top of it. The
 * arena tests make nodes through symbol, constant_node, apply and intern, then compare the
 * returned ids, since equal ids mean one shared node. They check the rewrites and folds that apply
 * makes before it adds a node, the operand order of commutative operations, and the hash table
 * behind interning, which can be rebuilt from the node list. The expression tests at the end cover
 * literals that need no arena, failures carried as values, and the nesting of the current arena.
 */
#include "core/arena.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/expr.hpp"
#include "core/py_error.hpp"

namespace vek::rt {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Node ids follow creation order and stay put, while a slot is the rank of a name in byte order
// and changes when a smaller name arrives. After b and a, node 0 (b) has slot 1 and node 1 (a) has
// slot 0; the empty name and ab then push b to slot 3. name_nodes leads back from a slot to its
// node.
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
    // A new name is refused through the return value no_node, not an exception. Operations over
    // existing nodes can still be added, as the sin below shows.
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
    // These rules work on ids, not on run-time values: x / x becomes 1 and 0 / x becomes 0,
    // although evaluating either at x = 0 would give NaN.
    EXPECT_EQ(arena.apply(Op::div, x, x), one);
    EXPECT_EQ(arena.apply(Op::div, zero, x), zero);
    EXPECT_EQ(arena.apply(Op::div, x, one), x);
    EXPECT_EQ(arena.apply(Op::pow, x, zero), one);
    EXPECT_EQ(arena.apply(Op::pow, x, one), x);
    // A square is stored as the product of the node with itself, so no pow node remains for
    // exponent 2.
    auto xx = arena.apply(Op::pow, x, two);
    EXPECT_EQ(arena[xx].op, Op::mul);
    EXPECT_EQ(arena[xx].a, x);
    EXPECT_EQ(arena[xx].b, x);
    auto neg = arena.apply(Op::neg, x);
    EXPECT_EQ(arena.apply(Op::neg, neg), x);
    auto q = arena.apply(Op::div, x, y);
    // (x / y) * y gives back the numerator whichever side the quotient is on.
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
        // Both build orders share one id because the operands are sorted by before. atan2 and pow
        // below must keep the order given, since swapping their operands changes the value.
        EXPECT_TRUE(arena.before(arena[n].a, arena[n].b));
    }
    EXPECT_NE(arena.apply(Op::atan2, x, y), arena.apply(Op::atan2, y, x));
    EXPECT_NE(arena.apply(Op::pow, x, y), arena.apply(Op::pow, y, x));
}

// What an operand is, as text: the first operand of a commutative node
// must be the same expression however the arena was filled.
std::string shape(Arena const& arena, std::uint32_t id) {
    ArenaNode const& n = arena[id];
    // The name is written, not the slot or id, because those depend on what else the arena holds
    // and on the order it was filled.
    if (n.op == Op::var) return arena.names[n.slot];
    if (n.op == Op::constant) return std::to_string(n.value);
    std::string text = std::string(info(n.op).name) + "(";
    std::uint32_t const operands[3] = {n.a, n.b, n.c};
    // Operands are written in stored order, so two arenas that sorted a commutative node
    // differently give different texts.
    for (unsigned k = 0; k < arity(n.op); ++k) text += (k ? "," : "") + shape(arena, operands[k]);
    return text + ")";
}

TEST(Arena, CommutativeOrderIsStructuralNotByBuildOrder) {
    // sin(b) * cos(a) + (a + 2) * b, built in two orders, so that every
    // commutative node has its operands' ids in opposite orders in the two
    // arenas; naming "a" second also renumbers the slot of "b".
    auto build = [](Arena& arena, bool a_first) {
        std::uint32_t a = 0, b = 0;
        if (a_first) a = arena.symbol("a"), b = arena.symbol("b");
        else b = arena.symbol("b"), a = arena.symbol("a");
        std::uint32_t two = arena.constant_node(2.0);
        std::uint32_t left = 0, right = 0;
        if (a_first) {
            right = arena.apply(Op::mul, arena.apply(Op::add, a, two), b);
            left = arena.apply(Op::mul, arena.apply(Op::sin, b), arena.apply(Op::cos, a));
        } else {
            left = arena.apply(Op::mul, arena.apply(Op::cos, a), arena.apply(Op::sin, b));
            right = arena.apply(Op::mul, b, arena.apply(Op::add, two, a));
        }
        return a_first ? arena.apply(Op::add, right, left) : arena.apply(Op::add, left, right);
    };
    Arena one, other;
    std::uint32_t const p = build(one, true), q = build(other, false);
    EXPECT_EQ(shape(one, p), shape(other, q));
    // The keys must agree as well. A key that took in node ids would differ here, because a is
    // node 0 in one arena and node 1 in the other.
    EXPECT_EQ(one.keys[p], other.keys[q]);
}

TEST(Arena, EqualKeysAreOrderedByStructure) {
    Arena arena;
    auto x = arena.symbol("x");
    auto y = arena.symbol("y");
    auto sx = arena.apply(Op::sin, x);
    auto sy = arena.apply(Op::sin, y);
    auto cx = arena.apply(Op::cos, x);
    // A collision, made by hand: the structures must decide, consistently.
    arena.keys[sy] = arena.keys[sx];
    arena.keys[cx] = arena.keys[sx];
    // With equal keys, before must still be a strict order: exactly one direction holds, whether
    // the structures differ in an operand (sin x, sin y) or in the operation (sin x, cos x).
    EXPECT_NE(arena.before(sx, sy), arena.before(sy, sx));
    EXPECT_NE(arena.before(sx, cx), arena.before(cx, sx));
    EXPECT_EQ(arena.before(sx, sy), arena.before(x, y)) << "decided by the operands";
    EXPECT_FALSE(arena.before(sx, sx));
    // Structurally identical nodes (NaN constants never hash-cons) sort equal.
    auto n1 = arena.constant_node(nan);
    auto n2 = arena.constant_node(nan);
    ASSERT_NE(n1, n2);
    EXPECT_FALSE(arena.before(n1, n2));
    EXPECT_FALSE(arena.before(n2, n1));
}

TEST(Arena, ConstantsHashConsByDoubleEquality) {
    Arena arena;
    // -0.0 == 0.0, so the later zeros find this node and its stored sign is that of the zero
    // interned first. NaN != NaN, so each NaN appends a node: one zero and two NaNs make the 3
    // below.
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
    // A folded result is interned like any constant: sin(0) is 0, which is already there, so the
    // arena stays at one node.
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
    // Only a zero picks the false branch, and NaN does not equal zero. With a symbolic condition
    // the fold needs identical branches, and the condition is then dropped.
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
    // The 32nd node goes in while 31 are present, and 2*31+2 = 64 does not exceed the 64 entries,
    // so the table keeps its size.
    for (int i = 1; i < 32; ++i) arena.constant_node(i);
    EXPECT_EQ(arena.size(), 32u);
    EXPECT_EQ(arena.hash_index.size(), 64u);
    arena.constant_node(5.0);  // found, but the table grows first: 2*32+2 > 64
    EXPECT_EQ(arena.hash_index.size(), 128u);
    EXPECT_EQ(arena.size(), 32u);
}

TEST(Arena, HashTagsOnlySkipNodesThatCannotBeEqual) {
    // Two different nodes with the same home entry of a 64-entry table and the
    // same tag: the second must still be compared and appended, not taken
    // for the first. Found by search, since the hash is fixed.
    Arena arena;
    auto x = arena.symbol("x");
    auto y = arena.symbol("y");
    // k goes into the slot field, which gives the search as many distinct nodes as it needs while
    // operation and operands stay the same.
    auto make = [&](std::uint32_t k) { return ArenaNode{Op::atan2, x, y, no_node, 0.0, k}; };
    std::uint64_t const first = node_hash(make(0));
    // The mask below keeps the top eight bits, which make the tag, and the low six, which pick the
    // home entry among 64. The loop stops at the first k that agrees with node 0 in all 14 bits,
    // after about 2^14 = 16384 tries on average for a well-mixed hash.
    std::uint32_t twin = 1;
    while ((node_hash(make(twin)) ^ first) & (0xff00000000000000ull | 63)) ++twin;
    auto a = arena.intern(make(0));
    auto b = arena.intern(make(twin));
    EXPECT_NE(a, b);
    EXPECT_EQ(arena.intern(make(twin)), b);
    EXPECT_EQ(arena.intern(make(0)), a);

    // +0 and -0 hash apart yet are one node, in either order of interning;
    // a NaN stays unequal to itself.
    for (double first_zero : {0.0, -0.0}) {
        Arena zeros;
        auto z = zeros.constant_node(first_zero);
        // The filler values are distinct and nonzero, so z has to survive the move into larger
        // tables and still be found by the zero of the other sign.
        for (int i = 0; i < 200; ++i) zeros.constant_node(i + 1.5);  // crosses two table rebuilds
        EXPECT_EQ(zeros.constant_node(-first_zero), z);
        EXPECT_NE(zeros.constant_node(NAN), zeros.constant_node(NAN));
    }

    // A table rebuilt from a node list assigned whole finds every node.
    Arena copy;
    copy.nodes = arena.nodes;
    copy.names = arena.names;
    // Assigning the nodes does not fill the index or its tags. After the rebuild, interning both
    // twins must return their old ids and leave the size unchanged.
    copy.rebuild_hash_index();
    EXPECT_EQ(copy.hash_tags.size(), copy.hash_index.size());
    EXPECT_EQ(copy.intern(make(twin)), b);
    EXPECT_EQ(copy.intern(make(0)), a);
    EXPECT_EQ(copy.size(), arena.size());
}

TEST(Arena, HashIsTheMixOfFields) {
    // Pins the hash so that tables rebuilt from stored images probe alike.
    ArenaNode n{Op::add, 1, 2, no_node, 0.0, 0};
    // The value field does not enter the hash of an add node, so 0.0 and 5.0 hash alike there,
    // while the constants 0.0 and -0.0 below hash apart. Operand order does count, which is why
    // commutative operands must be sorted before lookup to share a node.
    EXPECT_EQ(node_hash(n), node_hash(ArenaNode{Op::add, 1, 2, no_node, 5.0, 0}));
    EXPECT_NE(node_hash(n), node_hash(ArenaNode{Op::add, 2, 1, no_node, 0.0, 0}));
    EXPECT_NE(node_hash(ArenaNode{Op::constant, no_node, no_node, no_node, 0.0, 0}),
              node_hash(ArenaNode{Op::constant, no_node, no_node, no_node, -0.0, 0}));
}

TEST(Expr, LiteralsFoldWithoutAnArena) {
    auto r = binary(Op::add, Expr::literal(2), Expr::literal(3));
    // With literals alone there is no graph to add to, so the value is computed at once and the
    // arena stays null.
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
    // First means first in operand order: no_graph from the second operand wins over sealed_arena
    // from the third, although the latter was created earlier.
    EXPECT_EQ(ternary(Op::select, x, other, bad).code, errc::no_graph);
}

TEST(Expr, TernaryMakesLiteralConstantsFalseBranchFirst) {
    Arena arena;
    auto c = Expr::of(arena, arena.symbol("c"));
    auto s = ternary(Op::select, c, Expr::literal(7), Expr::literal(9));
    // Node 0 is c, so the ids show the order of creation: 9 from the false branch, then 7, then
    // the select itself. Changing that order would renumber the nodes of the same expression.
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
            // A refused name comes back as a failed expression carrying sealed_arena, unlike the
            // throw above for having no current arena.
            auto e = name_symbol("w");
            EXPECT_TRUE(e.failed);
            EXPECT_EQ(e.code, errc::sealed_arena);
        }
    }
    // Each scope has put back the arena that was current before it, ending at none. The use count
    // of 1 below shows that no scope left a shared owner behind.
    EXPECT_EQ(current_arena(), nullptr);
    EXPECT_EQ(outer->names.size(), 1u);
    // These are y and z; the refused w left no entry.
    EXPECT_EQ(inner->names.size(), 2u);
    EXPECT_EQ(outer.use_count(), 1);
}

}  // namespace
}  // namespace vek::rt

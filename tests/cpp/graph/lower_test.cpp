#include <gtest/gtest.h>

#include <algorithm>

#include "runtime/program.hpp"

namespace vek::rt {
namespace {

struct XyzArena : ::testing::Test {
    Arena arena;
    std::uint32_t x = arena.symbol("x"), y = arena.symbol("y"), z = arena.symbol("z");
    std::uint32_t xy = arena.apply(Op::mul, x, y);
    std::uint32_t sum = arena.apply(Op::add, xy, z);
};

std::vector<std::uint32_t> targets(Program const& g) {
    std::vector<std::uint32_t> t;
    for (auto const& step : g.program) t.push_back(step.target);
    return t;
}

TEST_F(XyzArena, ContractFusesProductIntoAdd) {
    std::uint32_t out[] = {sum};
    auto g = lower(arena, out, {}, {}, {}, true);
    ASSERT_EQ(g.program.size(), 4u);
    EXPECT_EQ(targets(g), (std::vector<std::uint32_t>{x, y, z, sum}));
    EXPECT_EQ(g.program.back(), (Instruction{sum, x, y, z, 0}));
    EXPECT_EQ(g.live_order.size(), 5u);  // the product is live but never evaluated
}

TEST_F(XyzArena, WithoutContractEveryLiveNodeIsAPlainStep) {
    std::uint32_t out[] = {sum};
    auto g = lower(arena, out, {}, {}, {}, false);
    EXPECT_EQ(targets(g), (std::vector<std::uint32_t>{x, y, z, xy, sum}));
    for (auto const& step : g.program) EXPECT_FALSE(step.fused());
}

TEST_F(XyzArena, ProductUsedElsewhereIsStillEvaluated) {
    auto s = arena.apply(Op::sin, xy);
    std::uint32_t out[] = {sum, s};
    auto g = lower(arena, out, {}, {}, {}, true);
    EXPECT_EQ(targets(g), (std::vector<std::uint32_t>{x, y, z, xy, sum, s}));
    EXPECT_TRUE(g.program[4].fused());
}

TEST_F(XyzArena, NegatedProductFusesWithNegate) {
    auto d = arena.apply(Op::add, z, arena.apply(Op::neg, xy));  // z - x*y
    std::uint32_t out[] = {d};
    auto g = lower(arena, out, {}, {}, {}, true);
    EXPECT_EQ(g.program.back(), (Instruction{d, x, y, z, 1}));
    EXPECT_EQ(g.program.size(), 4u);
}

TEST_F(XyzArena, RepeatedOutputsAndLiveness) {
    auto unused = arena.apply(Op::cos, z);
    std::uint32_t b0[] = {xy, xy};
    std::uint32_t b1[] = {x};
    auto g = lower(arena, b0, b1, {}, {}, false);
    EXPECT_EQ(g.outputs, (std::vector<std::uint32_t>{xy, xy, x}));
    EXPECT_EQ(g.live_order, (std::vector<std::uint32_t>{x, y, xy}));
    EXPECT_FALSE(g.live.test(unused));
    EXPECT_EQ(g.block(1), (std::pair<std::size_t, std::size_t>{2, 1}));
    EXPECT_EQ(g.nodes.size(), arena.size());
    EXPECT_EQ(g.symbols, (std::vector<std::string>{"x", "y", "z"}));
}

TEST_F(XyzArena, OperandGraphKeepsPositions) {
    auto a = arena.apply(Op::atan2, xy, z);
    std::uint32_t out[] = {a};
    auto g = lower(arena, out, {}, {}, {}, false);
    auto ops = g.operands(a);
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0], xy);
    EXPECT_EQ(ops[1], z);
    EXPECT_TRUE(g.operands(x).empty());
}

// Slot form: a value's slot is reused once its last reader ran, but never an
// output's, which is read after the last step. A chain of n steps with its
// first link as a second output needs a handful of slots, not n.
TEST(Lower, SlotsAreReusedExceptForOutputs) {
    Arena arena;
    auto x = arena.symbol("x");
    auto first = arena.apply(Op::sin, x);
    auto link = first;
    for (int i = 0; i < 50; ++i) link = arena.apply(Op::add, arena.apply(Op::cos, link), arena.apply(Op::mul, link, x));
    std::uint32_t out[] = {link, first};
    for (bool contract : {false, true}) {
        SCOPED_TRACE(contract ? "contracted" : "plain");
        auto g = lower(arena, out, {}, {}, {}, contract);
        ASSERT_EQ(g.slot_program.size(), g.program.size());  // every step feeds an output
        EXPECT_LE(g.slot_count, 5u);
        ASSERT_EQ(g.output_slots.size(), 2u);
        EXPECT_NE(g.output_slots[0], g.output_slots[1]);
        auto writes_first = std::count_if(g.slot_program.begin(), g.slot_program.end(),
                                          [&](SlotStep const& s) { return s.target == g.output_slots[1]; });
        EXPECT_EQ(writes_first, 1) << "a later step overwrites an output";
        EXPECT_EQ(g.slot_program.back().target, g.output_slots[0]);
    }
}

TEST(Lower, SeedCountIsAtLeastTheStatedDirectionWidth) {
    Arena arena;
    auto x = arena.symbol("x");
    auto s0 = arena.intern(ArenaNode{Op::seed, no_node, no_node, no_node, 0.0, 0});
    auto s2 = arena.intern(ArenaNode{Op::seed, no_node, no_node, no_node, 0.0, 2});
    auto p = arena.apply(Op::mul, x, s0);
    std::uint32_t out[] = {p};
    EXPECT_EQ(lower(arena, out, {}, {}, {}, true).seed_count, 1u);
    LowerExtras wide;
    wide.direction_columns = 4;
    EXPECT_EQ(lower(arena, out, {}, {}, wide, true).seed_count, 4u);
    std::uint32_t out2[] = {arena.apply(Op::add, p, s2)};
    EXPECT_EQ(lower(arena, out2, {}, {}, {}, true).seed_count, 3u);
}

}  // namespace
}  // namespace vek::rt

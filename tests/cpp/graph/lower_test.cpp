/*
 * Checks how an arena of expression nodes is lowered to a program: which nodes become steps, in
 * what order, and which products are fused into adds. Up to three blocks of outputs go in;
 * liveness is found from them, and nodes they do not reach get no step. Tests that compare steps
 * with arena ids ask for NodeIds::arena, since the default keeps live nodes only and renumbers
 * them. The later tests cover the slot form, where values share reusable storage, and the lean
 * program, which must have the same slot form without keeping nodes or steps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <tuple>

#include "runtime/program.hpp"

namespace vek::rt {
namespace {

// Holds x * y + z. Members initialise in declaration order, so the nodes are created as x, y, z,
// xy, sum, which is the step order the tests expect.
struct XyzArena : ::testing::Test {
    Arena arena;
    std::uint32_t x = arena.symbol("x"), y = arena.symbol("y"), z = arena.symbol("z");
    std::uint32_t xy = arena.apply(Op::mul, x, y);
    std::uint32_t sum = arena.apply(Op::add, xy, z);
};

std::vector<std::uint32_t> targets(Program const& g) {
    std::vector<std::uint32_t> t;
    for (auto const& step : g.steps()) t.push_back(step.target);
    return t;
}

TEST_F(XyzArena, ContractFusesProductIntoAdd) {
    std::uint32_t out[] = {sum};
    auto g = lower(arena, out, {}, {}, {}, true, NodeIds::arena);
    // Three symbols and one fused add make four steps; the product has none of its own, because
    // the add is its only reader.
    ASSERT_EQ(g.step_count(), 4u);
    EXPECT_EQ(targets(g), (std::vector<std::uint32_t>{x, y, z, sum}));
    EXPECT_EQ(g.steps().back(), (Instruction{sum, x, y, z, 0}));
    EXPECT_EQ(g.live.count(), 5u);  // the product is live but never evaluated
}

TEST_F(XyzArena, WithoutContractEveryLiveNodeIsAPlainStep) {
    std::uint32_t out[] = {sum};
    auto g = lower(arena, out, {}, {}, {}, false, NodeIds::arena);
    EXPECT_EQ(targets(g), (std::vector<std::uint32_t>{x, y, z, xy, sum}));
    for (auto const& step : g.steps()) EXPECT_FALSE(step.fused());
}

TEST_F(XyzArena, ProductUsedElsewhereIsStillEvaluated) {
    // The sine needs the product as a value, so xy keeps its step even though the add still fuses
    // its own copy of the multiplication.
    auto s = arena.apply(Op::sin, xy);
    std::uint32_t out[] = {sum, s};
    auto g = lower(arena, out, {}, {}, {}, true, NodeIds::arena);
    EXPECT_EQ(targets(g), (std::vector<std::uint32_t>{x, y, z, xy, sum, s}));
    EXPECT_TRUE(g.steps()[4].fused());
}

TEST_F(XyzArena, NegatedProductFusesWithNegate) {
    // Here the product is the second operand and sits behind a negation, so fusion has to look
    // through the neg node. Neither xy nor the negation becomes a step, leaving x, y, z and d.
    auto d = arena.apply(Op::add, z, arena.apply(Op::neg, xy));  // z - x*y
    std::uint32_t out[] = {d};
    auto g = lower(arena, out, {}, {}, {}, true, NodeIds::arena);
    EXPECT_EQ(g.steps().back(), (Instruction{d, x, y, z, 1}));
    EXPECT_EQ(g.step_count(), 4u);
}

TEST_F(XyzArena, RepeatedOutputsAndLiveness) {
    auto unused = arena.apply(Op::cos, z);
    std::uint32_t b0[] = {xy, xy};
    std::uint32_t b1[] = {x};
    auto g = lower(arena, b0, b1, {}, {}, false, NodeIds::arena);
    // Outputs are the blocks laid end to end with duplicates kept, so a caller's result columns
    // line up one to one with what it asked for.
    EXPECT_EQ(g.outputs, (std::vector<std::uint32_t>{xy, xy, x}));
    EXPECT_EQ(targets(g), (std::vector<std::uint32_t>{x, y, xy}));
    EXPECT_FALSE(g.live.test(unused));
    // A block is an offset and a length: two entries of block 0 come first, so block 1 starts at 2
    // and holds 1.
    EXPECT_EQ(g.block(1), (std::pair<std::size_t, std::size_t>{2, 1}));
    EXPECT_EQ(g.nodes.size(), arena.size());
    // z stays in the symbol list although no step reads it, so input columns keep their positions
    // whatever the outputs use.
    EXPECT_EQ(g.symbols, (std::vector<std::string>{"x", "y", "z"}));
}

TEST_F(XyzArena, OperandGraphKeepsPositions) {
    // atan2 is not symmetric, so swapped operands would change the result, not just the layout.
    auto a = arena.apply(Op::atan2, xy, z);
    std::uint32_t out[] = {a};
    auto g = lower(arena, out, {}, {}, {}, false, NodeIds::arena);
    auto ops = g.operands(a);
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0], xy);
    EXPECT_EQ(ops[1], z);
    EXPECT_TRUE(g.operands(x).empty());
}

// A program lowered with its live nodes only is the whole-arena program with
// the dead nodes left out and the rest renumbered in order: the same nodes,
// operands, steps (fused ones included) and outputs under the new ids.
TEST_F(XyzArena, LiveNodesOnlyRenumbersTheWholeProgram) {
    // Dead nodes are placed between live ones so that ids really shift: shared moves down by one,
    // past dead, and d by two, past late_dead as well.
    auto dead = arena.apply(Op::cos, z);
    auto shared = arena.apply(Op::sin, xy);
    auto late_dead = arena.apply(Op::exp, shared);
    // This is sin(xy) - xy, which can fuse with the negate flag set, so the contracted round also
    // checks that factors and addends of fused steps are renumbered.
    auto d = arena.apply(Op::add, shared, arena.apply(Op::neg, xy));
    std::uint32_t b0[] = {sum, d};
    std::uint32_t b2[] = {shared, x};
    for (bool contract : {false, true}) {
        SCOPED_TRACE(contract ? "contracted" : "plain");
        auto whole = lower(arena, b0, {}, b2, {}, contract, NodeIds::arena);
        auto live = lower(arena, b0, {}, b2, {}, contract);
        ASSERT_FALSE(whole.live.test(dead) || whole.live.test(late_dead));
        std::vector<std::uint32_t> new_id(arena.size(), no_node);
        std::uint32_t next = 0;
        // Live nodes are numbered in ascending arena order; dead ones keep no_node, which the loop
        // below uses to skip them.
        for (std::uint32_t id = 0; id < arena.size(); ++id)
            if (whole.live.test(id)) new_id[id] = next++;
        ASSERT_EQ(live.nodes.size(), next);
        EXPECT_EQ(live.live.count(), next);
        for (std::uint32_t id = 0; id < arena.size(); ++id) {
            if (new_id[id] == no_node) continue;
            GraphNode const &w = whole.nodes[id], &l = live.nodes[new_id[id]];
            EXPECT_EQ(std::tie(w.op, w.value, w.slot), std::tie(l.op, l.value, l.slot));
            std::vector<std::uint32_t> mapped;
            for (auto operand : whole.operands(id)) mapped.push_back(new_id[operand]);
            auto operands = live.operands(new_id[id]);
            EXPECT_EQ(mapped, std::vector<std::uint32_t>(operands.begin(), operands.end()));
        }
        // Plain steps hold no_node in their factor and addend fields. It must pass through
        // unchanged, since using it as an index would run off the end of new_id.
        auto renumber = [&](std::uint32_t id) { return id == no_node ? no_node : new_id[id]; };
        ASSERT_EQ(live.step_count(), whole.step_count());
        for (std::size_t i = 0; i < whole.step_count(); ++i) {
            Instruction const& w = whole.steps()[i];
            EXPECT_EQ(live.steps()[i], (Instruction{renumber(w.target), renumber(w.mul_a), renumber(w.mul_b),
                                                    renumber(w.addend), w.negate}));
        }
        std::vector<std::uint32_t> outputs;
        for (auto out : whole.outputs) outputs.push_back(new_id[out]);
        EXPECT_EQ(live.outputs, outputs);
        // Block positions count outputs, not nodes, so renumbering leaves them alone: two outputs
        // in block 0 and none in block 1 put block 2 at offset 2 with length 2.
        EXPECT_EQ(live.block(2), whole.block(2));
    }
}

// Slot form: a value's slot is reused once its last reader ran, but never an
// output's, which is read after the last step. A chain of n steps with its
// first link as a second output needs a handful of slots, not n.
TEST(Lower, SlotsAreReusedExceptForOutputs) {
    Arena arena;
    auto x = arena.symbol("x");
    auto first = arena.apply(Op::sin, x);
    auto link = first;
    // Each link is cos(link) + link * x. Its predecessor is read twice and can be released only
    // after both reads, while x stays in use until the last link.
    for (int i = 0; i < 50; ++i) link = arena.apply(Op::add, arena.apply(Op::cos, link), arena.apply(Op::mul, link, x));
    std::uint32_t out[] = {link, first};
    for (bool contract : {false, true}) {
        SCOPED_TRACE(contract ? "contracted" : "plain");
        auto g = lower(arena, out, {}, {}, {}, contract);
        ASSERT_NE(g.slot_form(), nullptr);
        SlotForm const& form = *g.slot_form();
        ASSERT_EQ(form.slot_program.size(), g.step_count());  // every step feeds an output
        // Five suffice for the plain form: x, the output first, the current link, its cosine and
        // its product. The new link can take over a slot whose last read has just happened.
        EXPECT_LE(form.slot_count, 5u);
        ASSERT_EQ(form.output_slots.size(), 2u);
        EXPECT_NE(form.output_slots[0], form.output_slots[1]);
        // Exactly one write to the slot of first means that no step after it reuses the slot, and
        // also that no step before it did.
        auto writes_first = std::count_if(form.slot_program.begin(), form.slot_program.end(),
                                          [&](SlotStep const& s) { return s.target == form.output_slots[1]; });
        EXPECT_EQ(writes_first, 1) << "a later step overwrites an output";
        EXPECT_EQ(form.slot_program.back().target, form.output_slots[0]);
    }
}

// A lean program's slot form is the one the whole program builds, step for
// step: fused adds (either operand a product, or a negated one), products also
// read elsewhere, integer and other powers, selects, binary functions, seeds,
// constants, and repeated outputs over three blocks.
TEST(Lower, LeanProgramHasTheWholeProgramsSlotForm) {
    Arena arena;
    auto x = arena.symbol("x"), y = arena.symbol("y"), z = arena.symbol("z");
    auto seed = arena.intern(ArenaNode{Op::seed, no_node, no_node, no_node, 0.0, 1});
    auto xy = arena.apply(Op::mul, x, y);
    auto yz = arena.apply(Op::mul, y, z);
    auto both = arena.apply(Op::add, xy, yz);                            // either product could be fused
    auto minus = arena.apply(Op::add, z, arena.apply(Op::neg, xy));     // z - x*y
    auto cube = arena.apply(Op::pow, both, arena.constant_node(3.0));    // by products
    auto root = arena.apply(Op::pow, minus, arena.constant_node(0.5));   // by the function
    auto pick = arena.apply(Op::select, arena.apply(Op::lt, x, y), cube, root);
    auto angle = arena.apply(Op::atan2, pick, arena.apply(Op::mul, seed, arena.constant_node(2.5)));
    auto sum = arena.apply(Op::add, arena.apply(Op::sin, xy), angle);
    std::uint32_t b0[] = {sum, xy}, b1[] = {x, minus, sum}, b2[] = {arena.apply(Op::mul, angle, seed)};
    LowerExtras extras;
    // Wider than the program needs by itself: a seed in slot 1 calls for two columns, so the lean
    // path must honour the stated three as well.
    extras.direction_columns = 3;
    for (bool contract : {false, true}) {
        SCOPED_TRACE(contract ? "contracted" : "plain");
        Program whole = lower(arena, b0, b1, b2, extras, contract);
        Program lean = lower_for_points(arena, b0, b1, b2, extras, contract);
        ASSERT_TRUE(lean.lean());
        EXPECT_FALSE(whole.lean());
        EXPECT_TRUE(lean.nodes.empty());
        EXPECT_EQ(lean.step_count(), whole.step_count());
        EXPECT_EQ(lean.seed_count, whole.seed_count);
        EXPECT_EQ(lean.input_columns(), whole.input_columns());
        for (unsigned k = 0; k < 3; ++k) EXPECT_EQ(lean.block(k), whole.block(k));
        SlotForm const& a = *whole.slot_form();
        SlotForm const& b = *lean.slot_form();
        // The sizes must agree before the loop indexes both programs with one counter, so this
        // check stops the test instead of merely recording a failure.
        ASSERT_EQ(a.slot_program.size(), b.slot_program.size());
        for (std::size_t i = 0; i < a.slot_program.size(); ++i) {
            SlotStep const& s = a.slot_program[i];
            SlotStep const& t = b.slot_program[i];
            EXPECT_EQ(std::tie(s.kind, s.op, s.a, s.b, s.c, s.target), std::tie(t.kind, t.op, t.a, t.b, t.c, t.target))
                << "step " << i;
        }
        EXPECT_EQ(a.slot_constants, b.slot_constants);
        EXPECT_EQ(a.output_slots, b.output_slots);
        EXPECT_EQ(a.slot_count, b.slot_count);
        // A lean program still reports its step count, but it has no instruction list to hand out,
        // so asking for one throws.
        EXPECT_THROW(lean.steps(), std::logic_error);
    }
}

TEST(Lower, SeedCountIsAtLeastTheStatedDirectionWidth) {
    Arena arena;
    auto x = arena.symbol("x");
    auto s0 = arena.intern(ArenaNode{Op::seed, no_node, no_node, no_node, 0.0, 0});
    auto s2 = arena.intern(ArenaNode{Op::seed, no_node, no_node, no_node, 0.0, 2});
    auto p = arena.apply(Op::mul, x, s0);
    std::uint32_t out[] = {p};
    // The count is the highest live seed slot plus one. s2 is in the arena but unreachable from p,
    // so only slot 0 counts and the result is 1.
    EXPECT_EQ(lower(arena, out, {}, {}, {}, true).seed_count, 1u);
    LowerExtras wide;
    wide.direction_columns = 4;
    EXPECT_EQ(lower(arena, out, {}, {}, wide, true).seed_count, 4u);
    // Now slot 2 is live, so three columns are needed even though no seed uses slot 1.
    std::uint32_t out2[] = {arena.apply(Op::add, p, s2)};
    EXPECT_EQ(lower(arena, out2, {}, {}, {}, true).seed_count, 3u);
}

}  // namespace
}  // namespace vek::rt

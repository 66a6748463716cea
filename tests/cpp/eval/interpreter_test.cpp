#include "eval/interpreter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <latch>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>

#include "../all_ops_arena.hpp"
#include "columns.hpp"

namespace vek::rt {
namespace {

using test::Columns;
using test::same_value;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Operand values that exercise every special case of the scalar rule: both
// zeros, NaN, both infinities, ties, domain edges of the libm functions.
constexpr double special[] = {0.0, -0.0, 1.0, -1.0, 0.5, -2.5, 3.0, nan, inf, -inf, 1e300, 4.9e-324, -0.75, 2.0};
constexpr std::size_t special_count = std::size(special);

#define EXPECT_SAME(a, b) EXPECT_PRED2(same_value, a, b)


/// Every node of the arena evaluated by the operation table alone, without a
/// program; a pow with a constant small integer exponent is products.
std::vector<double> reference_values(Arena const& arena, std::span<double const> point) {
    std::vector<double> v(arena.size());
    std::size_t symbols = arena.names.size();
    for (std::uint32_t id = 0; id < arena.size(); ++id) {
        ArenaNode const& n = arena[id];
        switch (n.op) {
            case Op::constant: v[id] = n.value; break;
            case Op::var: v[id] = point[n.slot]; break;
            case Op::seed: v[id] = point[symbols + n.slot]; break;
            case Op::select: v[id] = select_value(v[n.a], v[n.b], v[n.c]); break;
            case Op::pow:
                if (arena[n.b].op == Op::constant && product_exponent(arena[n.b].value) != 0) {
                    v[id] = integer_power(v[n.a], product_exponent(arena[n.b].value), 1.0);
                    break;
                }
                [[fallthrough]];
            default: v[id] = arity(n.op) == 1 ? apply_unary(n.op, v[n.a]) : apply_binary(n.op, v[n.a], v[n.b]);
        }
    }
    return v;
}

struct InterpreterAllOps : ::testing::Test, test::AllOpsArena {
    /// Whole, so that program ids are arena ids, which the reference values are indexed by.
    Program lowered(bool contract) const {
        return lower(arena, block0, block1, block2, {}, contract, NodeIds::arena);
    }

    /// Column k at row j: x and y run through all pairs of special values, the
    /// other columns through shifted copies, so lanes of one chunk differ.
    static double input_value(std::size_t column, std::size_t row) {
        switch (column) {
            case 0: return special[row % special_count];
            case 1: return special[(row / special_count + row) % special_count];
            default: return special[(row * (column + 2) + column) % special_count];
        }
    }

    static void fill(Columns& c, std::size_t columns, std::size_t npoints) {
        for (std::size_t k = 0; k < columns; ++k)
            for (std::size_t j = 0; j < npoints; ++j) c.input(k, j) = input_value(k, j);
    }
};

TEST_F(InterpreterAllOps, CoversEveryOperation) {
    Program g = lowered(false);
    std::vector<bool> seen(op_count);
    for (auto const& step : g.steps()) seen[unsigned(g.nodes[step.target].op)] = true;
    for (unsigned op = 0; op < op_count; ++op) EXPECT_TRUE(seen[op]) << op_table[op].name;
    EXPECT_EQ(g.input_columns(), 5u);
}

// Point mode, both batch runners and the mode picker give, for every row and
// every output, the value the operation table gives, and never touch the row
// past the last point (so padding lanes stay unwritten).
TEST_F(InterpreterAllOps, EveryModeMatchesTheOperationTable) {
    using Runner = void (*)(Program const&, InputColumns, ResultBlocks const&, std::size_t);
    struct Mode {
        char const* name;
        Runner run;
    };
    Mode const modes[] = {{"point", run_point_mode},
                          {"baseline point", detail::run_point_mode_baseline},
                          {"batch", run_batch_mode},
                          {"baseline batch", detail::run_batch_mode_baseline},
                          {"picked", run_points}};
    Program g = lowered(false);
    for (std::size_t npoints : {1, 7, 8, 9, 17, 196}) {
        for (Mode const& mode : modes) {
            SCOPED_TRACE(testing::Message() << mode.name << " mode, " << npoints << " points");
            Columns c(g, npoints);
            fill(c, g.input_columns(), npoints);
            mode.run(g, c.in(), c.out(), npoints);
            for (std::size_t j = 0; j < npoints; ++j) {
                auto expected = reference_values(arena, c.point(j));
                for (std::size_t i = 0; i < g.outputs.size(); ++i)
                    EXPECT_SAME(c.result(i, j), expected[g.outputs[i]])
                        << "row " << j << ", output " << i << " (" << op_table[unsigned(g.nodes[g.outputs[i]].op)].name
                        << ")";
            }
            EXPECT_TRUE(c.guards_intact());
        }
    }
}

// With fused steps the table is no longer the reference (one rounding instead
// of two), so the modes are compared with each other, the incremental mode
// included: it walks the rows, changing some columns from one row to the next.
TEST_F(InterpreterAllOps, ModesAgreeOnAFusedProgram) {
    auto program = std::make_shared<Program const>(lowered(true));
    Program const& g = *program;
    ASSERT_TRUE(
        std::any_of(g.steps().begin(), g.steps().end(), [](Instruction const& s) { return s.fused() && s.negate; }));
    std::size_t const npoints = 17;
    // The same steps without their slot form: point mode then evaluates by node id.
    Program by_node = g;
    by_node.drop_slot_form();
    Columns point(g, npoints), batch(g, npoints), baseline(g, npoints), point_baseline(g, npoints),
        node_point(g, npoints), single(g, 1);
    for (Columns* c : {&point, &batch, &baseline, &point_baseline, &node_point}) fill(*c, g.input_columns(), npoints);
    run_point_mode(g, point.in(), point.out(), npoints);
    run_batch_mode(g, batch.in(), batch.out(), npoints);
    detail::run_batch_mode_baseline(g, baseline.in(), baseline.out(), npoints);
    detail::run_point_mode_baseline(g, point_baseline.in(), point_baseline.out(), npoints);
    run_point_mode(by_node, node_point.in(), node_point.out(), npoints);

    DependencyPlan plan;
    std::vector<double> values(g.nodes.size()), outputs(g.outputs.size());
    std::vector<double> previous = point.point(0);
    evaluate_point(g, values, previous);
    for (std::size_t j = 0; j < npoints; ++j) {
        SCOPED_TRACE(testing::Message() << "row " << j);
        std::vector<double> current = point.point(j);
        boost::dynamic_bitset<> changed(current.size());
        for (std::size_t k = 0; k < current.size(); ++k)
            changed[k] = std::bit_cast<std::uint64_t>(current[k]) != std::bit_cast<std::uint64_t>(previous[k]);
        run_changed({program, plan, values, current, changed, outputs, single.out()});
        previous = current;
        for (std::size_t i = 0; i < g.outputs.size(); ++i) {
            EXPECT_SAME(batch.result(i, j), point.result(i, j)) << "output " << i;
            EXPECT_SAME(baseline.result(i, j), point.result(i, j)) << "output " << i;
            EXPECT_SAME(point_baseline.result(i, j), point.result(i, j)) << "output " << i;
            EXPECT_SAME(node_point.result(i, j), point.result(i, j)) << "output " << i;
            EXPECT_SAME(outputs[i], point.result(i, j)) << "output " << i;
            EXPECT_SAME(single.result(i, 0), point.result(i, j)) << "output " << i;
        }
    }
    EXPECT_TRUE(point.guards_intact() && batch.guards_intact() && baseline.guards_intact());
}

// The special cases of the vector forms, one by one, in both lane positions
// of a chunk: the cases the operation table fixes for max, min, sign, lt, le
// and select.
TEST(Interpreter, SpecialCasesInEveryMode) {
    Arena arena;
    auto a = arena.symbol("a"), b = arena.symbol("b"), c = arena.symbol("c");
    std::uint32_t outs[] = {arena.apply(Op::max, a, b), arena.apply(Op::min, a, b), arena.apply(Op::sign, a),
                            arena.apply(Op::lt, a, b),  arena.apply(Op::le, a, b),  arena.apply(Op::select, a, b, c),
                            arena.apply(Op::abs, a),    arena.apply(Op::neg, a)};
    Program g = lower(arena, outs, {}, {}, {}, false);
    struct Case {
        double a, b;
        double max, min, sign, lt, le, select, abs, neg;  // select(a, b, 7)
    };
    Case const cases[] = {
        {-0.0, 0.0, 0.0, -0.0, 0.0, 0.0, 1.0, 7.0, 0.0, 0.0},   {0.0, -0.0, 0.0, -0.0, 0.0, 0.0, 1.0, 7.0, 0.0, -0.0},
        {-0.0, -0.0, -0.0, -0.0, 0.0, 0.0, 1.0, 7.0, 0.0, 0.0}, {1.0, nan, nan, nan, 1.0, 0.0, 0.0, nan, 1.0, -1.0},
        {nan, 1.0, nan, nan, nan, 0.0, 0.0, 1.0, nan, nan},     {-inf, inf, inf, -inf, -1.0, 1.0, 1.0, inf, inf, inf},
        {2.0, 2.0, 2.0, 2.0, 1.0, 0.0, 1.0, 2.0, 2.0, -2.0},    {-3.0, 2.0, 2.0, -3.0, -1.0, 1.0, 1.0, 2.0, 3.0, 3.0},
    };
    std::size_t const n = 2 * std::size(cases) + 1;  // each case in a low and a high lane, and a remainder lane
    for (bool batch : {false, true}) {
        Columns cols(g, n);
        for (std::size_t j = 0; j < n; ++j) {
            Case const& k = cases[(j + j / std::size(cases) * 3) % std::size(cases)];
            cols.input(0, j) = k.a;
            cols.input(1, j) = k.b;
            cols.input(2, j) = 7.0;
        }
        (batch ? run_batch_mode : run_point_mode)(g, cols.in(), cols.out(), n);
        for (std::size_t j = 0; j < n; ++j) {
            Case const& k = cases[(j + j / std::size(cases) * 3) % std::size(cases)];
            SCOPED_TRACE(testing::Message()
                         << (batch ? "batch" : "point") << " row " << j << ": a=" << k.a << " b=" << k.b);
            double const expected[] = {k.max, k.min, k.sign, k.lt, k.le, k.select, k.abs, k.neg};
            for (std::size_t i = 0; i < std::size(expected); ++i)
                EXPECT_SAME(cols.result(i, j), expected[i]) << "output " << i;
        }
    }
    // A NaN condition in a lane whose neighbours are zeros takes the true branch
    // only in its own lane.
    Columns cols(g, 8);
    for (std::size_t j = 0; j < 8; ++j) {
        cols.input(0, j) = j == 3 ? nan : (j % 2 ? -0.0 : 0.0);
        cols.input(1, j) = 1.0;
        cols.input(2, j) = 2.0;
    }
    run_batch_mode(g, cols.in(), cols.out(), 8);
    for (std::size_t j = 0; j < 8; ++j) EXPECT_EQ(cols.result(5, j), j == 3 ? 1.0 : 2.0) << "lane " << j;
}

// x*y + z with x*y not representable: the fused step rounds once, two plain
// steps round twice. Every mode must show the single rounding.
TEST(Interpreter, FusedStepsRoundOnce) {
    Arena arena;
    auto x = arena.symbol("x"), y = arena.symbol("y"), z = arena.symbol("z");
    auto xy = arena.apply(Op::mul, x, y);
    std::uint32_t outs[] = {arena.apply(Op::add, xy, z), arena.apply(Op::add, z, arena.apply(Op::neg, xy))};
    double const e = std::ldexp(1.0, -30);
    double const point[] = {1.0 + e, 1.0 - e, -1.0};  // x*y = 1 - 2^-60 exactly
    for (bool contract : {true, false}) {
        auto program = std::make_shared<Program const>(lower(arena, outs, {}, {}, {}, contract));
        double const sum = contract ? -std::ldexp(1.0, -60) : 0.0;
        double const difference = contract ? -2.0 + std::ldexp(1.0, -60) : -2.0;
        SCOPED_TRACE(contract ? "contracted" : "plain");
        for (std::size_t npoints : {1, 9}) {
            Columns c(*program, npoints);
            for (std::size_t k = 0; k < 3; ++k)
                for (std::size_t j = 0; j < npoints; ++j) c.input(k, j) = point[k];
            for (auto run : {run_point_mode, detail::run_point_mode_baseline, run_batch_mode,
                             detail::run_batch_mode_baseline}) {
                run(*program, c.in(), c.out(), npoints);
                EXPECT_EQ(c.result(0, npoints - 1), sum);
                EXPECT_EQ(c.result(1, npoints - 1), difference);
            }
        }
        DependencyPlan plan;
        std::vector<double> values(program->nodes.size()), outputs(2);
        boost::dynamic_bitset<> changed(3);
        changed.set();
        Columns single(*program, 1);
        run_changed({program, plan, values, point, changed, outputs, single.out()});
        EXPECT_EQ(outputs[0], sum);
        EXPECT_EQ(outputs[1], difference);
    }
}

// f = sin(x) + y*y and g = exp(z) over symbols w, x, y, z, where w reaches no output.
struct InterpreterIncremental : ::testing::Test {
    Arena arena;
    std::uint32_t w = arena.symbol("w"), x = arena.symbol("x"), y = arena.symbol("y"), z = arena.symbol("z");
    std::uint32_t f = arena.apply(Op::add, arena.apply(Op::sin, x), arena.apply(Op::mul, y, y));
    std::uint32_t g = arena.apply(Op::exp, z);
    std::uint32_t outs[2] = {f, g};
    std::shared_ptr<Program const> program = std::make_shared<Program const>(lower(arena, outs, {}, {}, {}, false));

    DependencyPlan plan;
    std::vector<double> values = std::vector<double>(program->nodes.size());
    std::vector<double> outputs = std::vector<double>(2);
    std::vector<double> point = {10.0, 0.5, 2.0, -1.0};
    Columns results{*program, 1};

    InterpreterIncremental() { evaluate_point(*program, values, point); }

    /// Sets one column and runs the incremental mode; returns the steps it evaluated.
    std::size_t change(std::size_t column, double value) { return change(program, column, value); }
    std::size_t change(std::shared_ptr<Program const> const& p, std::size_t column, double value) {
        point[column] = value;
        boost::dynamic_bitset<> changed(point.size());
        changed.set(column);
        return run_changed({p, plan, values, point, changed, outputs, results.out()});
    }
    std::vector<double> full_evaluation() const {
        auto v = reference_values(arena, point);
        return {v[f], v[g]};
    }
};

TEST_F(InterpreterIncremental, ReevaluatesOnlyStepsReachableFromChangedColumns) {
    struct Case {
        std::size_t column;
        double value;
        std::size_t steps;  // the changed symbol's step and the steps that depend on it
    };
    Case const cases[] = {
        {3, 0.25, 2},  // z, exp(z)
        {1, -1.5, 3},  // x, sin(x), f
        {2, 4.0, 3},   // y, y*y, f
        {0, 7.0, 0},   // w reaches no output
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "column " << c.column);
        EXPECT_EQ(change(c.column, c.value), c.steps);
        EXPECT_EQ(outputs, full_evaluation());
        EXPECT_EQ(results.result(0, 0), outputs[0]);
        EXPECT_EQ(results.result(1, 0), outputs[1]);
    }
    EXPECT_EQ(plan.step_count, program->step_count());
}

TEST_F(InterpreterIncremental, UnusedColumnLeavesRememberedOutputs) {
    change(1, 0.75);
    auto before = outputs;
    EXPECT_EQ(change(0, nan), 0u);
    EXPECT_EQ(outputs, before);
    EXPECT_EQ(results.result(0, 0), before[0]);
}

TEST_F(InterpreterIncremental, SeveralChangedColumnsShareDependents) {
    point[1] = 3.0;
    point[2] = -0.5;
    boost::dynamic_bitset<> changed(point.size());
    changed.set(1).set(2);
    EXPECT_EQ(run_changed({program, plan, values, point, changed, outputs, results.out()}), 5u);  // f once
    EXPECT_EQ(outputs, full_evaluation());
}

TEST_F(InterpreterIncremental, PlanFollowsTheProgram) {
    change(3, 0.5);
    // A contracted program of the same outputs plus x*y + z: its own steps, its own tables.
    auto sum = arena.apply(Op::add, arena.apply(Op::mul, x, y), z);
    std::uint32_t more[] = {f, g, sum};
    auto other = std::make_shared<Program const>(lower(arena, more, {}, {}, {}, true));
    values.assign(other->nodes.size(), 0.0);
    outputs.assign(3, 0.0);
    evaluate_point(*other, values, point);
    results = Columns(*other, 1);
    EXPECT_EQ(change(other, 2, 1.25), 3u);  // y, then f and the sum, both fused

    EXPECT_TRUE(plan.built_for(other));
    EXPECT_FALSE(plan.built_for(program));
    EXPECT_EQ(plan.step_count, other->step_count());
    EXPECT_EQ(outputs[0], std::fma(point[2], point[2], std::sin(point[1])));
    EXPECT_EQ(outputs[2], std::fma(point[1], point[2], point[3]));
}

TEST(Interpreter, ProgramWithoutOutputsWritesNothing) {
    Arena arena;
    arena.symbol("x");
    auto program = std::make_shared<Program const>(lower(arena, {}, {}, {}, {}, false));
    EXPECT_TRUE(program->steps().empty());
    double column[9] = {};
    double const* inputs[] = {column};
    ResultBlocks none{};
    run_points(*program, inputs, none, 9);
    run_points(*program, inputs, none, 3);
    DependencyPlan plan;
    std::vector<double> values(program->nodes.size()), outputs;
    double point[] = {1.0};
    boost::dynamic_bitset<> changed(1);
    changed.set();
    EXPECT_EQ(run_changed({program, plan, values, point, changed, outputs, none}), 0u);
}

// A fused step keeps only which operand of its add is the product, and the
// product may be either, negated or not: evaluated at points where every
// product and sum is exact, fused and plain programs give the same bits.
TEST(Interpreter, FusedStepsReadTheirProductFromEitherOperand) {
    Arena arena;
    auto x = arena.symbol("x"), y = arena.symbol("y"), z = arena.symbol("z");
    auto xy = arena.apply(Op::mul, x, y);
    std::uint32_t const addends[] = {z, x, arena.constant_node(3.0), arena.apply(Op::sin, z),
                                     arena.apply(Op::mul, z, z), arena.apply(Op::div, y, z)};
    std::vector<std::uint32_t> outs;
    for (auto product : {xy, arena.apply(Op::neg, xy)})
        for (auto addend : addends) outs.push_back(arena.apply(Op::add, product, addend));
    double const point[] = {3.0, 5.0, 0.25};
    Program const fused = lower(arena, outs, {}, {}, {}, true), plain = lower(arena, outs, {}, {}, {}, false);
    ASSERT_TRUE(fused.product_second.any()) << "no case with the product second";
    ASSERT_TRUE((fused.fused_nodes & ~fused.product_second).any()) << "no case with the product first";
    for (std::size_t npoints : {1, 9}) {
        Columns f(fused, npoints), p(plain, npoints);
        for (std::size_t k = 0; k < 3; ++k)
            for (std::size_t j = 0; j < npoints; ++j) f.input(k, j) = p.input(k, j) = point[k];
        for (auto run : {run_point_mode, run_batch_mode}) {
            run(fused, f.in(), f.out(), npoints);
            run(plain, p.in(), p.out(), npoints);
            for (std::size_t i = 0; i < outs.size(); ++i)
                for (std::size_t j = 0; j < npoints; ++j)
                    EXPECT_SAME(f.result(i, j), p.result(i, j)) << "output " << i;
        }
    }
}

// A shared program's two step forms are built by whichever thread first asks
// for each, while others wait: threads that start together on a fresh program,
// some at one point and some in batches, get the bits of a program whose slot
// form was built from a batch form set whole.
TEST_F(InterpreterAllOps, StepFormsBuiltOnFirstUseAgreeAcrossThreads) {
    Program reference = lowered(true);
    reference.set_steps(std::vector<Instruction>(reference.steps()));
    slot_steps(reference);
    std::size_t const npoints = 19;
    Columns expected(reference, npoints);
    fill(expected, reference.input_columns(), npoints);
    run_point_mode(reference, expected.in(), expected.out(), npoints);

    auto same_slot_step = [](SlotStep const& a, SlotStep const& b) {
        return a.kind == b.kind && a.op == b.op && a.a == b.a && a.b == b.b && a.c == b.c && a.target == b.target;
    };
    for (int trial = 0; trial < 4; ++trial) {
        auto const g = std::make_shared<Program const>(lowered(true));
        std::size_t const thread_count = 6;
        std::latch start(thread_count);
        std::vector<int> mismatches(thread_count);
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < thread_count; ++t)
            threads.emplace_back([&, t] {
                std::size_t const n = t % 2 ? npoints : 1;
                Columns c(*g, n);
                fill(c, g->input_columns(), n);
                start.arrive_and_wait();
                (t % 2 ? run_batch_mode : run_point_mode)(*g, c.in(), c.out(), n);
                for (std::size_t i = 0; i < c.outputs(); ++i)
                    for (std::size_t j = 0; j < n; ++j)
                        mismatches[t] += !same_value(c.result(i, j), expected.result(i, j));
            });
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(mismatches, std::vector<int>(thread_count, 0));
        EXPECT_EQ(g->steps(), reference.steps());
        ASSERT_NE(g->slot_form(), nullptr);
        SlotForm const &lazy = *g->slot_form(), &eager = *reference.slot_form();
        EXPECT_TRUE(std::equal(lazy.slot_program.begin(), lazy.slot_program.end(), eager.slot_program.begin(),
                               eager.slot_program.end(), same_slot_step));
        EXPECT_EQ(lazy.output_slots, eager.output_slots);
        EXPECT_EQ(lazy.slot_count, eager.slot_count);
        EXPECT_TRUE(std::equal(lazy.slot_constants.begin(), lazy.slot_constants.end(),
                               eager.slot_constants.begin(), eager.slot_constants.end(), same_value));
    }
}

// Several threads run the same program at once, each with its own scratch
// buffers, in both modes and with call sizes that make the buffers grow.
TEST_F(InterpreterAllOps, ThreadsShareOneProgram) {
    Program const g = lowered(true);
    std::size_t const npoints = 203;
    Columns expected(g, npoints);
    fill(expected, g.input_columns(), npoints);
    run_point_mode(g, expected.in(), expected.out(), npoints);

    std::vector<std::thread> threads;
    std::vector<int> mismatches(4);
    for (std::size_t t = 0; t < mismatches.size(); ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                std::size_t n = (round * 37 + t * 11) % npoints + 1;
                Columns c(g, n);
                fill(c, g.input_columns(), n);
                run_points(g, c.in(), c.out(), n);
                for (std::size_t j = 0; j < n; ++j)
                    for (std::size_t i = 0; i < c.outputs(); ++i)
                        mismatches[t] += !same_value(c.result(i, j), expected.result(i, j));
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace vek::rt

#include "runtime/jit/segments.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "runtime/sine_pairs.hpp"

namespace vek::jit::detail {

using rt::GraphNode;
using rt::Instruction;
using rt::Op;
using rt::Program;

namespace {

constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();

/// Outputs that read more steps than this are emitted after the others.
constexpr std::size_t local_cone = 64;

/// The outputs, those that read at most `local_cone` steps first, then the
/// others, each group in list order. An output that sums over many terms (a
/// value, a gradient's or Hessian's hub entry) would otherwise compute, when
/// it comes first, most of what the other outputs read (on an arrowhead, every
/// sin and cos) while it stores nothing, and leave a run of output stores
/// with little to compute between them, where the stores wait on their cache
/// lines; taken after them, each local output's few steps sit between stores.
/// The arrowhead's compiled Hessian at 10^4 points went from about 2.0 to 1.5
/// us a point; chained models, whose outputs are all local, keep their order.
std::vector<std::uint32_t> local_outputs_first(Program const& program, std::vector<std::uint32_t> const& step_of) {
    std::vector<std::uint32_t> outputs(program.outputs.begin(), program.outputs.end());
    std::vector<std::uint32_t> seen(program.step_count(), none);  // by the output last counting the step
    std::vector<std::uint32_t> work;
    auto computed = [&](std::uint64_t id) { return id < step_of.size() && step_of[id] != none; };
    auto local = [&](std::uint32_t id) {
        if (!computed(id)) return true;
        std::size_t count = 0;
        work.assign(1, step_of[id]);
        seen[step_of[id]] = id;
        while (!work.empty()) {
            std::uint32_t step = work.back();
            work.pop_back();
            if (++count > local_cone) return false;
            for_each_read(program, program.steps()[step], [&](std::uint64_t read) {
                if (computed(read) && seen[step_of[read]] != id) {
                    seen[step_of[read]] = id;
                    work.push_back(step_of[read]);
                }
            });
        }
        return true;
    };
    std::stable_partition(outputs.begin(), outputs.end(), local);
    return outputs;
}

/// The steps in the order they are emitted: each output's operands depth
/// first, just before the output, outputs in the order of
/// local_outputs_first, each step once; then any step no output needs, in program order. Derivative
/// programs list every forward value before the first adjoint, so in program
/// order hundreds of values stay live from the forward part to the adjoint
/// that reads them, far more than the vector registers, and the code spills
/// and reloads them; depth first, a value is mostly computed shortly before
/// its reads. Every step still follows the steps it reads.
///
/// A repeat is placed as one unit, all its instances' steps together (its
/// loop), where the first of them is needed, after every root value its
/// instances read; the columns they read are loaded inside the loop, so a
/// column step no straight-line step reads is left out.
///
/// A sin or cos with a partner in `partners` that no loop computes is
/// followed at once by that partner, which reads the same operand: the two
/// then sit in one segment and share one sincos, where depth first would
/// put them wherever each is first read (a Hessian reads all the sines for
/// its first entry and the cosines much later).
std::vector<std::size_t> emission_order(Program const& program, Repeats const& repeats,
                                        std::vector<std::uint32_t> const& partners) {
    std::size_t steps = program.step_count();
    std::vector<std::uint32_t> step_of(program.nodes.size(), none);
    for (std::size_t i = 0; i < steps; ++i) step_of[program.steps()[i].target] = static_cast<std::uint32_t>(i);
    // Units: the steps, then one per repeat.
    auto unit_of = [&](std::size_t i) -> std::size_t {
        std::uint32_t r = repeats.repeat_of[program.steps()[i].target];
        return r == Repeats::none ? i : steps + r;
    };
    auto column = [&](std::uint64_t id) {
        return program.nodes[id].op == Op::var || program.nodes[id].op == Op::seed;
    };
    std::vector<std::size_t> order;
    order.reserve(steps);
    // 0 unvisited, 1 on the stack, 2 placed
    std::vector<std::uint8_t> state(steps + repeats.repeats.size(), 0);
    std::vector<std::pair<std::size_t, bool>> stack;  // unit, operands pushed
    std::vector<std::size_t> reads;
    auto read = [&](std::uint64_t id) {
        if (id >= step_of.size() || step_of[id] == none) return;
        std::size_t u = unit_of(step_of[id]);
        // Repeats share a depth in the graph of units, so none waits on itself.
        if (state[u] == 1 && u >= steps) throw Malformed{"a repeat reads its own values"};
        if (state[u] == 0) reads.push_back(u);
    };
    auto visit = [&](std::size_t root) {
        stack.emplace_back(root, false);
        while (!stack.empty()) {
            auto [u, expanded] = stack.back();
            if (state[u] == 2) {
                stack.pop_back();
                continue;
            }
            if (expanded) {
                stack.pop_back();
                state[u] = 2;
                if (u < steps) {
                    order.push_back(u);
                    std::uint32_t p = partners.empty() ? none : partners[u];
                    if (p != none && unit_of(p) == p && state[p] == 0) {
                        state[p] = 2;
                        order.push_back(p);
                    }
                } else
                    order.insert(order.end(), repeats.repeats[u - steps].steps.begin(),
                                 repeats.repeats[u - steps].steps.end());
                continue;
            }
            stack.back().second = true;
            state[u] = 1;
            // Pushed in reverse, so the first operand is computed first.
            reads.clear();
            if (u < steps)
                for_each_read(program, program.steps()[u], read);
            else
                for (std::uint32_t leaf : repeats.repeats[u - steps].leaves)
                    if (!column(leaf)) read(leaf);
            for (auto r = reads.rbegin(); r != reads.rend(); ++r) stack.emplace_back(*r, false);
        }
    };
    std::vector<std::uint32_t> outputs = local_outputs_first(program, step_of);
    for (std::uint32_t id : outputs)
        if (id < step_of.size() && step_of[id] != none && state[unit_of(step_of[id])] == 0)
            visit(unit_of(step_of[id]));
    for (std::size_t i = 0; i < steps; ++i)
        if (state[unit_of(i)] == 0 && !column(program.steps()[i].target)) visit(unit_of(i));
    return order;
}

}  // namespace

SegmentPlan plan_segments(Program const& program, std::size_t segment_steps, std::size_t repeat_steps,
                          bool repeat_crossing, bool pair_sines) {
    SegmentPlan plan;
    std::size_t nodes = program.nodes.size(), steps = program.step_count();
    std::size_t symbols = program.symbols.size(), columns = program.input_columns();
    std::vector<bool> computed(nodes, false);
    for (std::size_t i = 0; i < steps; ++i) {
        Instruction const& step = program.steps()[i];
        if (step.target >= nodes)
            throw Malformed{fmt::format("step {} targets node {} of {}", i, step.target, nodes)};
        GraphNode const& node = program.nodes[step.target];
        if (!step.fused()) {
            if (static_cast<unsigned>(node.op) >= rt::op_count)
                throw Malformed{fmt::format("node {} has no operation", step.target)};
            if (program.operands(step.target).size() != rt::arity(node.op))
                throw Malformed{fmt::format("node {} has the wrong number of operands", step.target)};
            std::size_t column = node.op == Op::var ? node.slot : symbols + node.slot;
            if ((node.op == Op::var && node.slot >= symbols) ||
                ((node.op == Op::var || node.op == Op::seed) && column >= columns))
                throw Malformed{fmt::format("node {} reads column {} of {}", step.target, column, columns)};
        }
        for_each_read(program, step, [&](std::uint64_t id) {
            if (id >= nodes || !computed[id])
                throw Malformed{fmt::format("step {} reads node {} before any step computes it", i, id)};
        });
        computed[step.target] = true;
    }
    for (std::uint32_t id : program.outputs)
        if (id >= nodes || !computed[id]) throw Malformed{fmt::format("output {} is not computed", id)};

    if (repeat_steps > 0)
        plan.repeats = find_repeats(program, repeat_steps, repeat_crossing);
    else
        plan.repeats.repeat_of.assign(nodes, Repeats::none);
    if (pair_sines && !rt::sine_partners(program, plan.partners)) plan.partners.clear();
    auto const& partners = plan.partners;
    plan.order = emission_order(program, plan.repeats, partners);
    plan.segment_of.assign(nodes, none);
    plan.slot_of.assign(nodes, none);
    // A repeat's steps are a segment of their own, however many; straight
    // runs between them are cut every `segment_steps`.
    auto repeat_at = [&](std::size_t at) {
        return plan.repeats.repeat_of[program.steps()[plan.order[at]].target];
    };
    for (std::size_t at = 0, end = plan.order.size(); at < end;) {
        std::uint32_t r = repeat_at(at);
        std::size_t stop = at;
        if (r != Repeats::none)
            stop += plan.repeats.repeats[r].steps.size();
        else
            while (stop < end && stop - at < segment_steps && repeat_at(stop) == Repeats::none) ++stop;
        // A sin and its cos stay together.
        if (r == Repeats::none && stop < end && !partners.empty() && repeat_at(stop) == Repeats::none &&
            partners[plan.order[stop]] == plan.order[stop - 1])
            ++stop;
        plan.ranges.emplace_back(at, stop);
        plan.loop_of.push_back(r);
        at = stop;
    }
    for (std::uint32_t s = 0; s < plan.ranges.size(); ++s) {
        bool loop = plan.loop_of[s] != Repeats::none;
        for (std::size_t at = plan.ranges[s].first; at < plan.ranges[s].second; ++at) {
            Instruction const& step = program.steps()[plan.order[at]];
            for_each_read(program, step, [&](std::uint64_t id) {
                Op op = program.nodes[id].op;
                // A loop reads its columns itself.
                if (op == Op::constant || (loop && (op == Op::var || op == Op::seed))) return;
                if (plan.segment_of[id] != s && plan.slot_of[id] == none) plan.slot_of[id] = plan.slots++;
            });
            plan.segment_of[step.target] = s;
        }
    }
    return plan;
}

}  // namespace vek::jit::detail

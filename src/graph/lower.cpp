#include "runtime/program.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <iterator>
#include <utility>

namespace vek::rt {
namespace {

// A fused multiply-add candidate: an add with a product (or a negated
// product) as one operand. When both are, the one first in structural order
// is fused, not the one stored first: which product is rounded decides the
// last bit, and must not depend on how the expression was built or stored.
struct Fusion {
    std::uint32_t mul_a = no_node, mul_b = no_node, addend = no_node;
    bool negate = false;
    bool found() const { return mul_a != no_node; }
};

Fusion find_fusion(Arena const& arena, ArenaNode const& node) {
    if (node.op != Op::add) return {};
    std::uint32_t ops[2] = {node.a, node.b};
    if (arena.before(ops[1], ops[0])) std::swap(ops[0], ops[1]);
    for (int pos = 0; pos < 2; ++pos) {
        ArenaNode const* m = &arena[ops[pos]];
        bool negate = false;
        if (m->op == Op::neg && arena[m->a].op == Op::mul) {
            m = &arena[m->a];
            negate = true;
        }
        if (m->op == Op::mul) return {m->a, m->b, ops[1 - pos], negate};
    }
    return {};
}

// The operand edges of the arena's nodes as the CSR graph reads them:
// (user, operand), users in id order and operands in position order, which is
// the grouping by user its rows need. Generated while read rather than stored
// first, since a stored list would cost as much as the graph again.
class OperandEdges {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::pair<std::uint64_t, std::uint64_t>;
    using difference_type = std::ptrdiff_t;
    using pointer = value_type const*;
    using reference = value_type const&;

    OperandEdges(Arena const& arena, std::uint32_t id) : arena_(&arena), id_(id) { settle(); }
    reference operator*() const { return edge_; }
    pointer operator->() const { return &edge_; }
    OperandEdges& operator++() {
        ++position_;
        settle();
        return *this;
    }
    OperandEdges operator++(int) {
        OperandEdges old = *this;
        ++*this;
        return old;
    }
    bool operator==(OperandEdges const& other) const {
        return id_ == other.id_ && position_ == other.position_;
    }
    bool operator!=(OperandEdges const& other) const { return !(*this == other); }

private:
    // Moves past nodes with no operand left and makes the current edge.
    void settle() {
        while (id_ < arena_->size() && position_ >= arity((*arena_)[id_].op)) {
            ++id_;
            position_ = 0;
        }
        if (id_ == arena_->size()) return;
        ArenaNode const& node = (*arena_)[id_];
        std::uint32_t const operand[3] = {node.a, node.b, node.c};
        edge_ = {id_, operand[position_]};
    }

    Arena const* arena_;
    std::uint32_t id_;
    unsigned position_ = 0;
    value_type edge_;
};

void copy_nodes(Arena const& arena, Program& g) {
    std::size_t n = arena.size();
    g.nodes.resize(n);
    std::vector<std::uint8_t> positions;  // the edge property, in edge order
    positions.reserve(2 * n);
    for (std::uint32_t id = 0; id < n; ++id) {
        ArenaNode const& a = arena[id];
        g.nodes[id] = GraphNode{a.op, a.value, a.slot};
        for (unsigned p = 0; p < arity(a.op); ++p) positions.push_back(static_cast<std::uint8_t>(p));
    }
    g.operand_graph = OperandGraph(boost::edges_are_sorted, OperandEdges(arena, 0),
                                   OperandEdges(arena, static_cast<std::uint32_t>(n)), positions.begin(), n,
                                   positions.size());
}

void mark_live(Program& g) {
    g.live.resize(g.nodes.size());
    for (auto out : g.outputs) g.live.set(out);
    for (std::size_t id = g.nodes.size(); id-- > 0;)
        if (g.live.test(id))
            for (auto operand : g.operands(static_cast<std::uint32_t>(id))) g.live.set(operand);
    g.live_order.reserve(g.live.count());
    for (auto id = g.live.find_first(); id != boost::dynamic_bitset<>::npos; id = g.live.find_next(id))
        g.live_order.push_back(static_cast<std::uint32_t>(id));
}

void emit_plain(Program& g) {
    g.program.reserve(g.live_order.size());
    for (auto id : g.live_order) g.program.push_back(Instruction{id});
}

void emit_contracted(Arena const& arena, Program& g) {
    std::size_t n = g.nodes.size();
    boost::dynamic_bitset<> needed(n);
    for (auto out : g.outputs) needed.set(out);
    // A product that only feeds fused adds is never marked, so never evaluated.
    // The fusion of a node depends on its direct operands only, so it is found
    // again when the step is emitted rather than kept for every node.
    for (std::size_t id = n; id-- > 0;) {
        if (!needed.test(id)) continue;
        Fusion f = find_fusion(arena, arena[static_cast<std::uint32_t>(id)]);
        if (f.found()) {
            needed.set(f.mul_a).set(f.mul_b).set(f.addend);
        } else {
            for (auto operand : g.operands(static_cast<std::uint32_t>(id))) needed.set(operand);
        }
    }
    g.program.reserve(needed.count());
    for (auto id = needed.find_first(); id != boost::dynamic_bitset<>::npos; id = needed.find_next(id)) {
        auto target = static_cast<std::uint32_t>(id);
        Fusion f = find_fusion(arena, arena[target]);
        g.program.push_back(f.found() ? Instruction{target, f.mul_a, f.mul_b, f.addend, std::uint8_t(f.negate)}
                                      : Instruction{target});
    }
}

std::uint64_t count_seeds(Program const& g) {
    std::uint64_t count = 0;
    for (auto const& step : g.program) {
        GraphNode const& node = g.nodes[step.target];
        if (node.op == Op::seed) count = std::max<std::uint64_t>(count, node.slot + 1ull);
    }
    return count;
}

SlotStep slot_step_of(Program const& g, Instruction const& step) {
    using Kind = SlotStep::Kind;
    if (step.fused()) return {step.negate ? Kind::fnma : Kind::fma, Op::add};
    GraphNode const& node = g.nodes[step.target];
    switch (arity(node.op)) {
        case 0: {
            if (node.op == Op::constant) return {Kind::constant, node.op};
            auto column = static_cast<std::uint32_t>(node.op == Op::var ? node.slot : g.symbols.size() + node.slot);
            return {Kind::input, node.op, column};
        }
        case 1: return {node.op == Op::neg ? Kind::neg : Kind::unary, node.op};
        case 2: {
            if (node.op == Op::pow) {
                GraphNode const& exponent = g.nodes[g.operands(step.target)[1]];
                if (int n = exponent.op == Op::constant ? product_exponent(exponent.value) : 0; n != 0)
                    return {Kind::power, node.op, 0, 0, std::bit_cast<std::uint32_t>(n)};
            }
            Kind kind = node.op == Op::add ? Kind::add
                        : node.op == Op::mul ? Kind::mul
                        : node.op == Op::div ? Kind::div
                                             : Kind::binary;
            return {kind, node.op};
        }
        default: return {Kind::select, node.op};
    }
}

/// The nodes a step reads, at most three.
unsigned step_reads(Program const& g, Instruction const& step, std::array<std::uint32_t, 3>& ids) {
    unsigned count = 0;
    for_each_step_read(g, step, [&](std::uint32_t id) { ids[count++] = id; });
    return count;
}

// The steps the outputs need, each after the steps of its operands, taken
// depth first from the outputs in order: most values are then read soon after
// they are computed, so few are live at once, where the step order (node ids)
// computes a whole forward pass before the adjoints that read it. Any order
// with operands first gives the same values.
std::vector<std::uint32_t> depth_first_order(Program const& g) {
    std::size_t const steps = g.program.size();
    std::vector<std::uint32_t> step_of(g.nodes.size(), no_node);
    for (std::uint32_t i = 0; i < steps; ++i) step_of[g.program[i].target] = i;
    std::vector<bool> seen(steps);
    std::vector<std::uint32_t> order;
    order.reserve(steps);
    // Explicit stack (step, next operand position): a sum of 10^5 terms is that deep.
    std::vector<std::pair<std::uint32_t, unsigned>> stack;
    std::array<std::uint32_t, 3> ids{};
    for (auto out : g.outputs) {
        std::uint32_t root = step_of[out];
        if (root == no_node || seen[root]) continue;
        seen[root] = true;
        stack.emplace_back(root, 0);
        while (!stack.empty()) {
            auto [step, next] = stack.back();
            if (next < step_reads(g, g.program[step], ids)) {
                ++stack.back().second;
                std::uint32_t operand = step_of[ids[next]];
                if (operand != no_node && !seen[operand]) {
                    seen[operand] = true;
                    stack.emplace_back(operand, 0);
                }
                continue;
            }
            order.push_back(step);
            stack.pop_back();
        }
    }
    return order;
}

}  // namespace

void slot_steps(Program& g) {
    constexpr std::uint32_t never = no_node;
    std::vector<std::uint32_t> const order = depth_first_order(g);
    std::size_t const steps = order.size();
    // The last position in `order` that reads each node; outputs are read after every step.
    std::vector<std::uint32_t> last_read(g.nodes.size(), 0);
    for (std::uint32_t i = 0; i < steps; ++i)
        for_each_step_read(g, g.program[order[i]], [&](std::uint32_t id) { last_read[id] = i; });
    for (auto out : g.outputs) last_read[out] = never;

    std::vector<std::uint32_t> slot_of(g.nodes.size(), no_node);
    std::vector<std::uint32_t> free_slots;  // reused last freed first: those are the ones still in cache
    std::uint32_t slot_count = 0;
    g.slot_program.clear();
    g.slot_constants.clear();
    g.slot_program.reserve(steps);
    for (std::uint32_t i = 0; i < steps; ++i) {
        Instruction const& step = g.program[order[i]];
        SlotStep s = slot_step_of(g, step);
        std::uint32_t* operand_slot[3] = {&s.a, &s.b, &s.c};
        unsigned k = 0;
        bool const reads_slots = s.kind != SlotStep::Kind::constant && s.kind != SlotStep::Kind::input;
        if (reads_slots) {
            std::uint32_t const exponent = s.c;
            for_each_step_read(g, step, [&](std::uint32_t id) {
                assert(slot_of[id] != no_node && "a step reads only nodes that earlier steps computed");
                *operand_slot[k++] = slot_of[id];
            });
            if (s.kind == SlotStep::Kind::power) s.c = exponent;
            // A step reads all its operands before it writes, so its own target may take their slots.
            for_each_step_read(g, step, [&](std::uint32_t id) {
                if (last_read[id] == i && slot_of[id] != no_node) {
                    free_slots.push_back(slot_of[id]);
                    slot_of[id] = no_node;  // an operand read twice is freed once
                }
            });
        } else if (s.kind == SlotStep::Kind::constant) {
            s.a = static_cast<std::uint32_t>(g.slot_constants.size());
            g.slot_constants.push_back(g.nodes[step.target].value);
        }
        if (free_slots.empty()) {
            s.target = slot_count++;
        } else {
            s.target = free_slots.back();
            free_slots.pop_back();
        }
        slot_of[step.target] = s.target;
        g.slot_program.push_back(s);
    }
    g.slot_count = slot_count;
    g.output_slots.resize(g.outputs.size());
    for (std::size_t i = 0; i < g.outputs.size(); ++i) {
        g.output_slots[i] = slot_of[g.outputs[i]];
        assert(g.output_slots[i] != no_node && "every output is computed by a step");
    }
}

std::pair<std::size_t, std::size_t> Program::block(unsigned k) const {
    std::size_t start = 0;
    for (unsigned i = 0; i < k; ++i) start += std::min<std::uint64_t>(block_sizes[i], outputs.size() - start);
    std::uint64_t size = block_sizes[k] == rest_of_outputs ? outputs.size() - start : block_sizes[k];
    return {start, std::min<std::size_t>(size, outputs.size() - start)};
}

Program lower(Arena const& arena, std::span<std::uint32_t const> block0, std::span<std::uint32_t const> block1,
              std::span<std::uint32_t const> block2, LowerExtras extras, bool contract) {
    Program g;
    copy_nodes(arena, g);
    g.outputs.reserve(block0.size() + block1.size() + block2.size());
    for (auto block : {block0, block1, block2}) g.outputs.insert(g.outputs.end(), block.begin(), block.end());
    g.block_sizes = {block0.size(), block1.size(), block2.size()};
    g.hessian_color = std::move(extras.hessian_color);
    g.hessian_scatter = std::move(extras.hessian_scatter);
    g.hessian_cell = std::move(extras.hessian_cell);
    g.jacobian_rows = std::move(extras.jacobian_rows);
    g.jacobian_cols = std::move(extras.jacobian_cols);
    g.dense_columns = extras.dense_columns;
    g.symbols = arena.names;
    mark_live(g);
    if (contract) emit_contracted(arena, g);
    else emit_plain(g);
    g.seed_count = std::max(count_seeds(g), extras.direction_columns);
    slot_steps(g);
    return g;
}

}  // namespace vek::rt

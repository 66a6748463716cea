#include "runtime/program.hpp"

#include <algorithm>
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

}  // namespace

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
    return g;
}

}  // namespace vek::rt

#include "runtime/program.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <iterator>
#include <numeric>
#include <stdexcept>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "graph/hessian.hpp"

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

using Bits = boost::dynamic_bitset<>;

/// The arena's nodes a program copies and the id each gets in it: with
/// NodeIds::live those the outputs depend on, numbered in arena order (so
/// operands still come before their users); with NodeIds::arena all of them.
struct NodeMap {
    Bits live;                          ///< over arena ids
    std::vector<std::uint32_t> kept;    ///< arena ids in program order
    std::vector<std::uint32_t> new_id;  ///< program id of each arena id; empty for NodeIds::arena

    std::uint32_t operator()(std::uint32_t arena_id) const { return new_id.empty() ? arena_id : new_id[arena_id]; }
};

std::array<std::uint32_t, 3> operands_of(ArenaNode const& node) { return {node.a, node.b, node.c}; }

NodeMap map_nodes(Arena const& arena, std::span<std::uint32_t const> outputs, NodeIds ids) {
    NodeMap map;
    map.live = reachable_nodes(arena, outputs);
    if (ids == NodeIds::arena) {
        map.kept.resize(arena.size());
        std::iota(map.kept.begin(), map.kept.end(), 0u);
        return map;
    }
    map.kept.reserve(map.live.count());
    map.new_id.assign(arena.size(), no_node);
    for (auto id = map.live.find_first(); id != Bits::npos; id = map.live.find_next(id)) {
        map.new_id[id] = static_cast<std::uint32_t>(map.kept.size());
        map.kept.push_back(static_cast<std::uint32_t>(id));
    }
    return map;
}

// The operand edges of the kept nodes as the CSR graph reads them: (user,
// operand) in program ids, users in order and operands in position order,
// which is the grouping by user its rows need. Generated while read rather
// than stored first, since a stored list would cost as much as the graph again.
class OperandEdges {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::pair<std::uint32_t, std::uint32_t>;
    using difference_type = std::ptrdiff_t;
    using pointer = value_type const*;
    using reference = value_type const&;

    OperandEdges(Arena const& arena, NodeMap const& map, std::uint32_t at) : arena_(&arena), map_(&map), at_(at) {
        settle();
    }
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
    bool operator==(OperandEdges const& other) const { return at_ == other.at_ && position_ == other.position_; }
    bool operator!=(OperandEdges const& other) const { return !(*this == other); }

private:
    // Moves past nodes with no operand left and makes the current edge.
    void settle() {
        std::size_t const count = map_->kept.size();
        while (at_ < count && position_ >= arity((*arena_)[map_->kept[at_]].op)) {
            ++at_;
            position_ = 0;
        }
        if (at_ == count) return;
        edge_ = {at_, (*map_)(operands_of((*arena_)[map_->kept[at_]])[position_])};
    }

    Arena const* arena_;
    NodeMap const* map_;
    std::uint32_t at_;
    unsigned position_ = 0;
    value_type edge_;
};

void copy_nodes(Arena const& arena, NodeMap const& map, Program& g) {
    auto const n = static_cast<std::uint32_t>(map.kept.size());
    g.nodes.resize(n);
    std::vector<std::uint8_t> positions;  // the edge property, in edge order
    positions.reserve(2 * std::size_t{n});
    for (std::uint32_t id = 0; id < n; ++id) {
        ArenaNode const& a = arena[map.kept[id]];
        g.nodes[id] = GraphNode{a.op, a.value, a.slot};
        for (unsigned p = 0; p < arity(a.op); ++p) positions.push_back(static_cast<std::uint8_t>(p));
    }
    g.operand_graph = OperandGraph(boost::edges_are_sorted, OperandEdges(arena, map, 0), OperandEdges(arena, map, n),
                                   positions.begin(), n, positions.size());
    if (map.new_id.empty()) {
        g.live = map.live;
    } else {
        g.live.resize(n);
        g.live.set();
    }
}

// Steps are kept as a set over program ids until a form is built from them
// (see Program::steps and Program::slot_form): a bit per node rather than a
// step record each.
void start_step_set(Program& g) {
    std::size_t const n = g.nodes.size();
    g.step_nodes.resize(n);
    g.fused_nodes.resize(n);
    g.product_second.resize(n);
}

void emit_plain(NodeMap const& map, Program& g) {
    start_step_set(g);
    for (auto id = map.live.find_first(); id != Bits::npos; id = map.live.find_next(id))
        g.step_nodes.set(map(static_cast<std::uint32_t>(id)));
}

// The arena nodes a contracted program of these outputs evaluates: a product
// that only feeds fused adds is never marked, so never evaluated. The fusion
// of a node depends on its direct operands only, so it is found again when
// the step is recorded rather than kept for every node.
Bits contracted_steps(Arena const& arena, std::span<std::uint32_t const> outputs) {
    Bits needed(arena.size());
    for (auto out : outputs) needed.set(out);
    for (std::size_t id = arena.size(); id-- > 0;) {
        if (!needed.test(id)) continue;
        ArenaNode const& node = arena[static_cast<std::uint32_t>(id)];
        Fusion f = find_fusion(arena, node);
        if (f.found()) {
            needed.set(f.mul_a).set(f.mul_b).set(f.addend);
        } else {
            auto const operands = operands_of(node);
            for (unsigned k = 0; k < arity(node.op); ++k) needed.set(operands[k]);
        }
    }
    return needed;
}

void emit_contracted(Arena const& arena, NodeMap const& map, std::span<std::uint32_t const> outputs, Program& g) {
    Bits const needed = contracted_steps(arena, outputs);
    start_step_set(g);
    for (auto id = needed.find_first(); id != Bits::npos; id = needed.find_next(id)) {
        auto const target = static_cast<std::uint32_t>(id);
        std::uint32_t const step = map(target);
        g.step_nodes.set(step);
        ArenaNode const& node = arena[target];
        if (Fusion f = find_fusion(arena, node); f.found()) {
            // Which stored operand the product is: the fusion was chosen in
            // structural order, but the program's edges keep stored order.
            g.fused_nodes.set(step);
            if (node.a == f.addend && node.b != f.addend) g.product_second.set(step);
        }
    }
}

/// One more than the highest seed slot among the steps.
template <class NodeAt>
std::uint64_t count_seeds(Bits const& steps, NodeAt&& node_at) {
    std::uint64_t count = 0;
    for (auto id = steps.find_first(); id != Bits::npos; id = steps.find_next(id)) {
        auto const& node = node_at(static_cast<std::uint32_t>(id));
        if (node.op == Op::seed) count = std::max<std::uint64_t>(count, node.slot + 1ull);
    }
    return count;
}

std::vector<std::uint32_t> concatenated(std::initializer_list<std::span<std::uint32_t const>> blocks) {
    std::vector<std::uint32_t> all;
    std::size_t total = 0;
    for (auto block : blocks) total += block.size();
    all.reserve(total);
    for (auto block : blocks) all.insert(all.end(), block.begin(), block.end());
    return all;
}

/// What a program records beside its steps: outputs, blocks, the kernels'
/// scatter vectors and the input columns it reads.
void describe(Program& g, Arena const& arena, std::vector<std::uint32_t> outputs, std::array<std::uint64_t, 3> blocks,
              LowerExtras extras, std::uint64_t seeds) {
    g.outputs = std::move(outputs);
    g.block_sizes = blocks;
    g.hessian_color = std::move(extras.hessian_color);
    g.hessian_scatter = std::move(extras.hessian_scatter);
    g.hessian_cell = std::move(extras.hessian_cell);
    g.jacobian_rows = std::move(extras.jacobian_rows);
    g.jacobian_cols = std::move(extras.jacobian_cols);
    g.dense_columns = extras.dense_columns;
    g.symbols = arena.names;
    g.seed_count = std::max(seeds, extras.direction_columns);
}

// The one-point step a batch step becomes, from the node it computes: a
// GraphNode or an ArenaNode (operation, number, slot); `exponent` gives the
// node of a pow's second operand.
template <class Node, class Exponent>
SlotStep slot_step_of(Node const& node, Instruction const& step, std::size_t symbol_count, Exponent&& exponent) {
    using Kind = SlotStep::Kind;
    if (step.fused()) return {step.negate ? Kind::fnma : Kind::fma, Op::add};
    switch (arity(node.op)) {
        case 0: {
            if (node.op == Op::constant) return {Kind::constant, node.op};
            auto column = static_cast<std::uint32_t>(node.op == Op::var ? node.slot : symbol_count + node.slot);
            return {Kind::input, node.op, column};
        }
        case 1: return {node.op == Op::neg ? Kind::neg : Kind::unary, node.op};
        case 2: {
            if (node.op == Op::pow) {
                auto const& power = exponent();
                if (int n = power.op == Op::constant ? product_exponent(power.value) : 0; n != 0)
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

// A program's steps looked up by target: decoded from the step set, or taken
// from the batch form when the program has only that (steps set whole).
class ProgramSteps {
public:
    ProgramSteps(Program const& g, std::vector<Instruction> const* batch) : g_(g), batch_(batch) {
        if (!batch_) return;
        step_of_.assign(g.nodes.size(), no_node);
        for (std::uint32_t i = 0; i < batch_->size(); ++i) step_of_[(*batch_)[i].target] = i;
    }
    std::size_t node_count() const { return g_.nodes.size(); }
    /// Per-node tables of a walk are indexed by node id.
    std::size_t index_count() const { return g_.nodes.size(); }
    std::uint32_t index(std::uint32_t node) const { return node; }
    std::span<std::uint32_t const> outputs() const { return g_.outputs; }
    bool has(std::uint32_t node) const { return batch_ ? step_of_[node] != no_node : g_.step_nodes.test(node); }
    Instruction operator[](std::uint32_t node) const {
        return batch_ ? (*batch_)[step_of_[node]] : g_.decode_step(node);
    }
    /// The nodes a step reads, at most three.
    unsigned reads(Instruction const& step, std::array<std::uint32_t, 3>& ids) const {
        unsigned count = 0;
        for_each_step_read(g_, step, [&](std::uint32_t id) { ids[count++] = id; });
        return count;
    }
    SlotStep slot_step(Instruction const& step) const {
        return slot_step_of(g_.nodes[step.target], step, g_.symbols.size(),
                            [&]() -> GraphNode const& { return g_.nodes[g_.operands(step.target)[1]]; });
    }
    double constant(std::uint32_t node) const { return g_.nodes[node].value; }

private:
    Program const& g_;
    std::vector<Instruction> const* batch_;
    std::vector<std::uint32_t> step_of_;
};

// The steps a program of these outputs would have, read from the arena under
// arena ids. Program ids keep arena order and a fused step reads its product's
// factors in stored order either way, so both sources give the same steps
// reading the same nodes in the same order, and so the same slot form.
class ArenaSteps {
public:
    ArenaSteps(Arena const& arena, Bits steps, std::span<std::uint32_t const> outputs, bool contract)
        : arena_(arena), steps_(std::move(steps)), outputs_(outputs), contract_(contract) {
        boost::to_block_range(steps_, std::back_inserter(blocks_));
        ranks_.reserve(blocks_.size());
        for (auto block : blocks_) {
            ranks_.push_back(step_count_);
            step_count_ += static_cast<std::uint32_t>(std::popcount(block));
        }
    }
    std::size_t node_count() const { return arena_.size(); }
    /// Per-node tables of a walk are indexed by the rank of a step among the
    /// steps: most of a large arena belongs to other kinds of result.
    std::size_t index_count() const { return step_count(); }
    std::uint32_t index(std::uint32_t node) const {
        std::size_t const word = node / Bits::bits_per_block;
        Bits::block_type const below = (Bits::block_type{1} << (node % Bits::bits_per_block)) - 1;
        return ranks_[word] + static_cast<std::uint32_t>(std::popcount(blocks_[word] & below));
    }
    std::span<std::uint32_t const> outputs() const { return outputs_; }
    bool has(std::uint32_t node) const { return steps_.test(node); }
    Instruction operator[](std::uint32_t node) const {
        if (contract_)
            if (Fusion f = find_fusion(arena_, arena_[node]); f.found())
                return Instruction{node, f.mul_a, f.mul_b, f.addend, std::uint8_t(f.negate)};
        return Instruction{node};
    }
    unsigned reads(Instruction const& step, std::array<std::uint32_t, 3>& ids) const {
        if (step.fused()) {
            ids = {step.mul_a, step.mul_b, step.addend};
            return 3;
        }
        ArenaNode const& node = arena_[step.target];
        ids = operands_of(node);
        return arity(node.op);
    }
    SlotStep slot_step(Instruction const& step) const {
        ArenaNode const& node = arena_[step.target];
        return slot_step_of(node, step, arena_.names.size(), [&]() -> ArenaNode const& { return arena_[node.b]; });
    }
    double constant(std::uint32_t node) const { return arena_[node].value; }
    std::size_t step_count() const { return step_count_; }
    Bits const& steps() const { return steps_; }

private:
    Arena const& arena_;
    Bits steps_;
    std::vector<Bits::block_type> blocks_;  ///< the words of `steps_`, for `index`
    std::vector<std::uint32_t> ranks_;      ///< steps before each word
    std::uint32_t step_count_ = 0;
    std::span<std::uint32_t const> outputs_;
    bool contract_;
};

// Calls visit(step, reads) for the steps the outputs need, each after the
// steps of its operands, taken depth first from the outputs in order: most
// values are then read soon after they are computed, so few are live at once,
// where the step order (node ids) computes a whole forward pass before the
// adjoints that read it. Any order with operands first gives the same values.
// The order is fixed by the program, so walks agree with each other.
template <class Source, class Visit>
void depth_first(Source const& steps, Visit&& visit) {
    Bits seen(steps.node_count());
    // Explicit stack: a sum of 10^5 terms is that deep, and the Hessian of
    // one several times deeper. Each frame keeps its step, so that a step is
    // decoded once per walk; the nodes it reads are cheap to list again.
    struct Frame {
        Instruction step;
        std::uint8_t next, count;
    };
    std::vector<Frame> stack;
    std::array<std::uint32_t, 3> reads;
    auto push = [&](std::uint32_t target) {
        seen.set(target);
        Instruction const step = steps[target];
        stack.push_back(Frame{step, 0, static_cast<std::uint8_t>(steps.reads(step, reads))});
    };
    for (auto out : steps.outputs()) {
        if (!steps.has(out) || seen.test(out)) continue;
        push(out);
        while (!stack.empty()) {
            Frame& top = stack.back();
            steps.reads(top.step, reads);
            if (top.next < top.count) {
                std::uint32_t const operand = reads[top.next++];
                if (steps.has(operand) && !seen.test(operand)) push(operand);  // may move `top`
                continue;
            }
            visit(top.step, std::span<std::uint32_t const>(reads.data(), top.count));
            stack.pop_back();
        }
    }
}

// Lowering and the slot form use temporaries as large as the program, which
// glibc serves from its heap once a first large block has been freed (it
// raises its mmap threshold then); freed, they stay resident while the
// program's own buffers take fresh pages. Handing free pages back once such a
// phase is over keeps them out of the next phase's peak, and so does handing
// back what the derivatives left before a lowering starts.
void return_free_pages(std::size_t nodes) {
#if defined(__GLIBC__)
    if (nodes >= (std::size_t{1} << 20)) malloc_trim(0);
#endif
}

// Two walks in the same order: the first counts each node's reads, the
// second assigns slots, freeing an operand's at its last read. Counting rather
// than storing the order keeps the temporaries to two entries a node.
template <class Source>
SlotForm make_slot_form(Source const& steps) {
    SlotForm form;
    // The reads of each node still to come; an output is read after every step.
    std::vector<std::uint32_t> reads_left(steps.index_count(), 0);
    std::size_t step_total = 0;
    depth_first(steps, [&](Instruction const&, std::span<std::uint32_t const> reads) {
        ++step_total;
        for (auto id : reads) ++reads_left[steps.index(id)];
    });
    for (auto out : steps.outputs()) reads_left[steps.index(out)] = no_node;  // more than any count of reads

    std::vector<std::uint32_t> slot_of(steps.index_count(), no_node);
    std::vector<std::uint32_t> free_slots;  // reused last freed first: those are the ones still in cache
    std::uint32_t slot_count = 0;
    form.slot_program.reserve(step_total);
    depth_first(steps, [&](Instruction const& step, std::span<std::uint32_t const> reads) {
        SlotStep s = steps.slot_step(step);
        std::uint32_t* operand_slot[3] = {&s.a, &s.b, &s.c};
        std::array<std::uint32_t, 3> at{};  // the reads' entries in the tables
        for (unsigned k = 0; k < reads.size(); ++k) at[k] = steps.index(reads[k]);
        bool const reads_slots = s.kind != SlotStep::Kind::constant && s.kind != SlotStep::Kind::input;
        if (reads_slots) {
            std::uint32_t const exponent = s.c;
            for (unsigned k = 0; k < reads.size(); ++k) {
                assert(slot_of[at[k]] != no_node && "a step reads only nodes that earlier steps computed");
                *operand_slot[k] = slot_of[at[k]];
            }
            if (s.kind == SlotStep::Kind::power) s.c = exponent;
            for (unsigned k = 0; k < reads.size(); ++k) --reads_left[at[k]];
            // A step reads all its operands before it writes, so its own target may take their slots.
            for (unsigned k = 0; k < reads.size(); ++k) {
                if (reads_left[at[k]] == 0 && slot_of[at[k]] != no_node) {
                    free_slots.push_back(slot_of[at[k]]);
                    slot_of[at[k]] = no_node;  // an operand read twice is freed once
                }
            }
        } else if (s.kind == SlotStep::Kind::constant) {
            s.a = static_cast<std::uint32_t>(form.slot_constants.size());
            form.slot_constants.push_back(steps.constant(step.target));
        }
        if (free_slots.empty()) {
            s.target = slot_count++;
        } else {
            s.target = free_slots.back();
            free_slots.pop_back();
        }
        slot_of[steps.index(step.target)] = s.target;
        form.slot_program.push_back(s);
    });
    form.slot_count = slot_count;
    auto const outputs = steps.outputs();
    form.output_slots.resize(outputs.size());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        form.output_slots[i] = slot_of[steps.index(outputs[i])];
        assert(form.output_slots[i] != no_node && "every output is computed by a step");
    }
    return form;
}

}  // namespace

void slot_steps(Program& g) {
    g.slot_.reset();
    g.has_slot_form_ = true;
}

SlotForm Program::build_slot_form() const {
    SlotForm form = make_slot_form(ProgramSteps(*this, step_nodes.empty() ? &steps() : nullptr));
    return_free_pages(nodes.size());
    return form;
}

Instruction Program::decode_step(std::uint32_t target) const {
    if (!fused_nodes.test(target)) return Instruction{target};
    auto const add = operands(target);
    unsigned const at = product_second.test(target) ? 1 : 0;
    std::uint32_t product = add[at];
    bool const negate = nodes[product].op == Op::neg;
    if (negate) product = operands(product)[0];
    auto const factors = operands(product);
    return Instruction{target, factors[0], factors[1], add[1 - at], std::uint8_t(negate)};
}

std::vector<Instruction> Program::build_batch_form() const {
    if (lean_) throw std::logic_error("a program lowered for one-point calls has no batch steps");
    std::vector<Instruction> batch;
    batch.reserve(lowered_steps);
    for (auto id = step_nodes.find_first(); id != Bits::npos; id = step_nodes.find_next(id))
        batch.push_back(decode_step(static_cast<std::uint32_t>(id)));
    return batch;
}

void Program::set_steps(std::vector<Instruction> steps) {
    step_nodes.clear();
    fused_nodes.clear();
    product_second.clear();
    lowered_steps = 0;
    batch_.set(std::move(steps));
    drop_slot_form();
}

std::pair<std::size_t, std::size_t> Program::block(unsigned k) const {
    std::size_t start = 0;
    for (unsigned i = 0; i < k; ++i) start += std::min<std::uint64_t>(block_sizes[i], outputs.size() - start);
    std::uint64_t size = block_sizes[k] == rest_of_outputs ? outputs.size() - start : block_sizes[k];
    return {start, std::min<std::size_t>(size, outputs.size() - start)};
}

Program lower(Arena const& arena, std::span<std::uint32_t const> block0, std::span<std::uint32_t const> block1,
              std::span<std::uint32_t const> block2, LowerExtras extras, bool contract, NodeIds ids) {
    Program g;
    std::vector<std::uint32_t> outputs = concatenated({block0, block1, block2});
    return_free_pages(arena.size());
    {
        NodeMap const map = map_nodes(arena, outputs, ids);
        copy_nodes(arena, map, g);
        if (contract) emit_contracted(arena, map, outputs, g);
        else emit_plain(map, g);
        for (auto& out : outputs) out = map(out);
    }
    return_free_pages(arena.size());  // the arena-sized tables are gone
    g.lowered_steps = static_cast<std::uint32_t>(g.step_nodes.count());
    describe(g, arena, std::move(outputs), {block0.size(), block1.size(), block2.size()}, std::move(extras),
             count_seeds(g.step_nodes, [&](std::uint32_t id) -> GraphNode const& { return g.nodes[id]; }));
    slot_steps(g);
    return g;
}

Program lower_for_points(Arena const& arena, std::span<std::uint32_t const> block0,
                         std::span<std::uint32_t const> block1, std::span<std::uint32_t const> block2,
                         LowerExtras extras, bool contract) {
    Program g;
    std::vector<std::uint32_t> outputs = concatenated({block0, block1, block2});
    std::uint64_t seeds = 0;
    return_free_pages(arena.size());
    {
        ArenaSteps const steps(arena, contract ? contracted_steps(arena, outputs) : reachable_nodes(arena, outputs),
                               outputs, contract);
        g.lowered_steps = static_cast<std::uint32_t>(steps.step_count());
        seeds = count_seeds(steps.steps(), [&](std::uint32_t id) -> ArenaNode const& { return arena[id]; });
        g.slot_.set(make_slot_form(steps));
    }
    return_free_pages(arena.size());
    g.has_slot_form_ = true;
    g.lean_ = true;
    describe(g, arena, std::move(outputs), {block0.size(), block1.size(), block2.size()}, std::move(extras), seeds);
    return g;
}

}  // namespace vek::rt

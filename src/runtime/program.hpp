#pragma once
// A per-kind program: node copies, the operand graph, the output blocks and
// the steps to run. Immutable once lowered and shared between threads; it
// carries copies of everything it reads, so nothing that evaluates it ever
// touches the arena, which may grow (and move) while a program runs.
//
// A program normally holds only the nodes its outputs depend on, numbered
// in arena order: a derivative program of a large model would otherwise copy
// every node the arena ever made, most of which belong to other kinds.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/dynamic_bitset.hpp>
#include <boost/graph/compressed_sparse_row_graph.hpp>

#include "core/arena.hpp"

namespace vek::rt {

/// A node as a program sees it: operation, constant, symbol or seed slot.
/// The slot sits beside the operation so that a node takes 16 bytes; the
/// constructor keeps the (operation, value, slot) order callers write.
struct GraphNode {
    Op op = Op::constant;
    std::uint32_t slot = 0;
    double value = 0.0;

    GraphNode() = default;
    constexpr GraphNode(Op op_, double value_, std::uint32_t slot_ = 0) : op(op_), slot(slot_), value(value_) {}
};
static_assert(sizeof(GraphNode) == 16);

/// One step. Plain: evaluate `target` by its operation. Fused: target =
/// addend + mul_a * mul_b (or addend - mul_a * mul_b with `negate`) as one
/// fused multiply-add.
struct Instruction {
    std::uint32_t target = no_node;
    std::uint32_t mul_a = no_node;
    std::uint32_t mul_b = no_node;
    std::uint32_t addend = no_node;
    std::uint8_t negate = 0;

    bool fused() const { return mul_a != no_node; }
    bool operator==(Instruction const&) const = default;
};
static_assert(sizeof(Instruction) == 20);

/// A step as one-point evaluation reads it: operands and result are value
/// slots, and no node record is read while evaluating. A slot is reused once
/// its last reader has run, so a point's values occupy about the program's
/// widest set of live values rather than one slot per node.
struct SlotStep {
    enum class Kind : std::uint8_t { constant, input, neg, add, mul, div, fma, fnma, unary, binary, power, select };
    Kind kind = Kind::constant;
    Op op = Op::constant;  ///< the operation of `unary` and `binary`
    /// Operand slots (fma: a * b + c; fnma: -a * b + c; select: a ? b : c);
    /// `input` reads column a, `constant` reads entry a of `slot_constants`;
    /// `power` is a pow by a constant integer exponent evaluated as products
    /// (integer_power): base a, the exponent's bits in c.
    std::uint32_t a = 0, b = 0, c = 0;
    std::uint32_t target = 0;  ///< the slot written; it may be one the step reads
};
static_assert(sizeof(SlotStep) == 20);

/// Each node's edges point at its operands, carrying the operand position.
/// Node ids are 32-bit, as in the arena; so are edge offsets, since a node
/// has at most three operands.
using OperandGraph = boost::compressed_sparse_row_graph<boost::directedS, boost::no_property, std::uint8_t,
                                                        boost::no_property, std::uint32_t, std::uint32_t>;

/// A block size of all ones means "the rest of the output list".
inline constexpr std::uint64_t rest_of_outputs = ~std::uint64_t{0};

template <class T>
struct Graph;

template <>
struct Graph<double> {
    std::vector<GraphNode> nodes;
    OperandGraph operand_graph;
    std::vector<std::uint32_t> outputs;           ///< blocks 0, 1 and 2, concatenated
    std::array<std::uint64_t, 3> block_sizes{};
    /// The transcendental operations, pow, atan2 and hypot go through
    /// core/vector_maths instead of libm, in the interpreter and in kernels.
    bool vector_maths = false;
    std::vector<std::uint64_t> hessian_color, hessian_scatter, hessian_cell;
    std::vector<std::uint64_t> jacobian_rows;
    std::vector<std::uint32_t> jacobian_cols;
    std::uint64_t dense_columns = 0;
    std::vector<std::string> symbols;
    std::uint64_t seed_count = 0;
    boost::dynamic_bitset<> live;  ///< nodes some output depends on; all of them unless lowered whole
    std::vector<Instruction> program;
    /// `program` in slot form (see SlotStep): the steps the outputs read, in
    /// an order of their own, with the constants they read and the slot of
    /// every output; built by lower and by slot_steps. Empty for a program
    /// assembled by hand.
    std::vector<SlotStep> slot_program;
    std::vector<double> slot_constants;
    std::vector<std::uint32_t> output_slots;  ///< never reused: read after the last step
    std::uint32_t slot_count = 0;

    /// Operand ids of a node, in operand order.
    std::span<std::uint32_t const> operands(std::uint32_t node) const {
        auto const& rows = operand_graph.m_forward.m_rowstart;
        auto const& targets = operand_graph.m_forward.m_column;
        return {targets.data() + rows[node], static_cast<std::size_t>(rows[node + 1] - rows[node])};
    }
    std::uint64_t input_columns() const { return symbols.size() + seed_count; }
    /// The start and length of block k inside `outputs`.
    std::pair<std::size_t, std::size_t> block(unsigned k) const;
};

using Program = Graph<double>;

/// Calls f(node id) for every node a step reads, in operand order: the
/// product's factors and the addend for a fused step.
template <class F>
void for_each_step_read(Program const& g, Instruction const& step, F&& f) {
    if (step.fused()) {
        f(step.mul_a);
        f(step.mul_b);
        f(step.addend);
    } else {
        for (auto id : g.operands(step.target)) f(static_cast<std::uint32_t>(id));
    }
}

/// Fills `slot_program`, `slot_constants` and `output_slots` from `program`;
/// called again whenever the steps change.
void slot_steps(Program& g);

/// Scatter vectors and column counts a program carries for compiled kernels.
struct LowerExtras {
    std::vector<std::uint64_t> hessian_color, hessian_scatter, hessian_cell;
    std::vector<std::uint64_t> jacobian_rows;
    std::vector<std::uint32_t> jacobian_cols;
    std::uint64_t dense_columns = 0;
    /// Direction or weight columns the caller supplies; the program reads this
    /// many even when some components never reach an output.
    std::uint64_t direction_columns = 0;
};

/// Which arena nodes a lowered program copies.
enum class NodeIds : std::uint8_t {
    live,   ///< those the outputs depend on, renumbered densely in arena order
    arena,  ///< all of them, under their arena ids (a picture of the whole arena, a tape read by arena ids)
};

/// Turns three output lists of an arena into an immutable program.
Program lower(Arena const& arena, std::span<std::uint32_t const> block0, std::span<std::uint32_t const> block1,
              std::span<std::uint32_t const> block2, LowerExtras extras, bool contract,
              NodeIds ids = NodeIds::live);

}  // namespace vek::rt

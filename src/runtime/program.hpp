#pragma once
// A per-kind program: node copies, the operand graph, the output blocks and
// the steps to run. Immutable once lowered and shared between threads; it
// carries copies of everything it reads, so nothing that evaluates it ever
// touches the arena, which may grow (and move) while a program runs. Its two
// step forms are built on first use (see BuiltOnce), each from the node copies
// and the step set alone: a one-point caller builds only the slot form, a
// batch caller or a kernel compile only the batch form.
//
// A lean program (see `lower_for_points`) holds its slot form alone, built
// straight from the arena: a kind only ever evaluated one point at a time
// needs no more, and the rest of a large program costs more memory than the
// slot form itself. Whatever needs the rest gets a whole program built.
//
// A program normally holds only the nodes its outputs depend on, numbered
// in arena order: a derivative program of a large model would otherwise copy
// every node the arena ever made, most of which belong to other kinds.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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

/// A program's steps in slot form: the steps the outputs read, in an order
/// of their own, with the constants they read and the slot of every output.
struct SlotForm {
    std::vector<SlotStep> slot_program;
    std::vector<double> slot_constants;
    std::vector<std::uint32_t> output_slots;  ///< never reused: read after the last step
    std::uint32_t slot_count = 0;
};

/// A value built on first use by whichever thread asks first; the others
/// wait for it, and every later read is one load. Copies carry a built value
/// along and leave an unbuilt one to be built again. Programs are immutable
/// once shared, apart from these: each is built at most once, from parts that
/// never change.
template <class T>
class BuiltOnce {
public:
    BuiltOnce() = default;
    BuiltOnce(BuiltOnce const& other) { copy_from(other); }
    BuiltOnce(BuiltOnce&& other) noexcept { take_from(other); }
    BuiltOnce& operator=(BuiltOnce const& other) {
        if (this != &other) {
            reset();
            copy_from(other);
        }
        return *this;
    }
    BuiltOnce& operator=(BuiltOnce&& other) noexcept {
        if (this != &other) {
            reset();
            take_from(other);
        }
        return *this;
    }

    template <class Build>
    T const& get(Build&& build) const {
        if (!ready_.load(std::memory_order_acquire)) {
            std::call_once(*flag_, [&] {
                value_ = build();
                ready_.store(true, std::memory_order_release);
            });
        }
        return value_;
    }
    bool ready() const { return ready_.load(std::memory_order_acquire); }
    /// The value once `get` has returned it to this thread: no check, and no
    /// path to building it, which keeps a hot caller's code as it was.
    T const& built() const { return value_; }
    /// Sets the value outright; only while nothing else can see it.
    void set(T value) {
        reset();
        value_ = std::move(value);
        ready_.store(true, std::memory_order_release);
    }
    /// Forgets the value; only while nothing else can see it.
    void reset() {
        flag_ = std::make_unique<std::once_flag>();
        value_ = T{};
        ready_.store(false, std::memory_order_relaxed);
    }

private:
    void copy_from(BuiltOnce const& other) {
        if (other.ready()) set(other.value_);
    }
    void take_from(BuiltOnce& other) {
        if (other.ready()) set(std::move(other.value_));
        other.reset();
    }

    std::unique_ptr<std::once_flag> flag_ = std::make_unique<std::once_flag>();
    mutable T value_{};
    mutable std::atomic<bool> ready_{false};
};

template <class T>
struct Graph;
struct LowerExtras;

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

    /// The steps in batch form: one per computed node, in ascending target
    /// order (so operands come first). A lowered program keeps only which
    /// nodes are steps and how each fused step reads its product, and builds
    /// this on first use: a program only ever evaluated at one point never
    /// needs it.
    std::vector<Instruction> const& steps() const {
        return batch_.get([this] { return build_batch_form(); });
    }
    std::size_t step_count() const { return lean_ || !step_nodes.empty() ? lowered_steps : steps().size(); }
    /// A program lowered for one-point calls only (see `lower_for_points`):
    /// its slot form is all it holds of its steps, with no node copies,
    /// operand graph, step set or batch form, and `outputs` in arena ids.
    bool lean() const { return lean_; }
    /// The steps of a program assembled by hand, or rewritten after lowering;
    /// drops the slot form (see `slot_steps`). Not for a program already shared.
    void set_steps(std::vector<Instruction> steps);

    /// The steps in slot form, built on first use; null for a program that
    /// has none (assembled by hand, with no `slot_steps` since).
    SlotForm const* slot_form() const {
        if (!has_slot_form_) return nullptr;
        return &slot_.get([this] { return build_slot_form(); });
    }
    /// The slot form after `slot_form` has returned it to this thread.
    SlotForm const& built_slot_form() const { return slot_.built(); }
    void drop_slot_form() {
        slot_.reset();
        has_slot_form_ = false;
    }

    /// Operand ids of a node, in operand order.
    std::span<std::uint32_t const> operands(std::uint32_t node) const {
        auto const& rows = operand_graph.m_forward.m_rowstart;
        auto const& targets = operand_graph.m_forward.m_column;
        return {targets.data() + rows[node], static_cast<std::size_t>(rows[node + 1] - rows[node])};
    }
    std::uint64_t input_columns() const { return symbols.size() + seed_count; }
    /// The start and length of block k inside `outputs`.
    std::pair<std::size_t, std::size_t> block(unsigned k) const;

    // The step set of a lowered program: which nodes are steps, which of
    // them are fused and, for those, whether the product is the second
    // operand of the add rather than the first. A product under a negation is
    // read through it. Empty once steps are set whole.
    boost::dynamic_bitset<> step_nodes, fused_nodes, product_second;
    std::uint32_t lowered_steps = 0;

    /// The step whose target is `target`, decoded from the step set.
    Instruction decode_step(std::uint32_t target) const;

private:
    friend void slot_steps(Graph& g);
    friend Graph lower_for_points(Arena const&, std::span<std::uint32_t const>, std::span<std::uint32_t const>,
                                  std::span<std::uint32_t const>, LowerExtras, bool);
    std::vector<Instruction> build_batch_form() const;
    SlotForm build_slot_form() const;

    BuiltOnce<std::vector<Instruction>> batch_;
    BuiltOnce<SlotForm> slot_;
    bool has_slot_form_ = false;
    bool lean_ = false;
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

/// Gives a program a slot form, built from its steps on first use; called
/// again whenever the steps change.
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

/// A lean program of the same outputs: the slot form `lower` would give its
/// program, built straight from the arena, and none of the rest. For kinds
/// only evaluated one point at a time, whose node copies and operand graph
/// would cost more than the slot form itself.
Program lower_for_points(Arena const& arena, std::span<std::uint32_t const> block0,
                         std::span<std::uint32_t const> block1, std::span<std::uint32_t const> block2,
                         LowerExtras extras, bool contract);

}  // namespace vek::rt

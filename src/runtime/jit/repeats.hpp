#pragma once
// Repeated structure in a program: sub-programs of one shape over different
// operands, which a kernel computes in one loop over an index table instead
// of as straight-line copies. Internal to the runtime library; names no LLVM
// type.
//
// The program is cut into *units*: a root is a step whose value is an output,
// is read by more than one step (or twice by one), or by none; every other
// computing step is read exactly once and belongs to the unit of the root it
// flows into. A unit is thus a tree of steps whose leaves are input columns,
// constants and the values of other roots. Two units have the same shape
// when their trees match step for step (operations, fused steps and their
// signs, constants bit for bit, which leaves coincide), their leaves are of
// the same kinds (column or root), their roots go to outputs of the same
// blocks and are read by other steps or not alike, and they sit at the same
// depth in the graph of units. The depth condition keeps units of one shape
// independent of each other, so all of them can be computed in one loop at
// one place in the kernel, and the loops and the remaining straight-line
// code can always be put in an order.
//
// Every unit is hashed once by a canonical key (operands as positions inside
// the tree or in the unit's list of leaves, never as node ids), so finding
// the repeats is linear in the program's size.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/program.hpp"

namespace vek::jit::detail {

/// One shape over its instances, in program order of their roots.
struct Repeat {
    std::uint32_t cone = 0;             ///< steps per instance
    std::vector<std::uint32_t> steps;   ///< step indices, instance by instance, each in operand-first order
    std::uint32_t leaf_count = 0;       ///< distinct leaves (columns and root values) per instance
    std::vector<std::uint32_t> leaves;  ///< their node ids, instance by instance, in the order first read
    bool read = false;                  ///< the roots' values are read by other steps
    std::vector<std::uint8_t> blocks;   ///< the output block of each output place of a root, in table order
    std::vector<std::uint32_t> places;  ///< per instance, the entry of each place inside its block

    std::size_t instances() const { return cone == 0 ? 0 : steps.size() / cone; }
    std::uint32_t root_step(std::size_t instance) const { return steps[(instance + 1) * cone - 1]; }
};

struct Repeats {
    std::vector<Repeat> repeats;
    std::vector<std::uint32_t> repeat_of;  ///< per node: the repeat that computes it, or none
    static constexpr std::uint32_t none = 0xffffffffu;
};

/// Fewest steps over all instances for which a loop pays: below it the
/// table and the loop cost more to compile than the straight-line copies.
inline constexpr std::size_t loop_min_steps = 16;

/// Most steps of one instance: a loop body is one basic block, whose code
/// generation is superlinear in its size (as a segment's is).
inline constexpr std::size_t loop_max_cone = 512;

/// Shapes worth a loop: at least two instances, at most `loop_max_cone`
/// steps each and `min_steps` steps over all of them. Without `crossing` only
/// closed shapes qualify: units that read input columns alone and whose
/// roots are outputs no other step reads, so that no value crosses between a
/// loop and other code (such loops run as fast as straight-line code; the
/// others pass those values through memory). The program must be well formed
/// (every read computed by an earlier step).
Repeats find_repeats(rt::Program const& program, std::size_t min_steps, bool crossing = true);

}  // namespace vek::jit::detail

#pragma once
// How a kernel's steps are laid out before any code is emitted: checked, put
// in emission order (loops of repeated shapes, sine pairs side by side, local
// outputs before hub outputs) and cut into segments, with the values that
// cross from one segment to a later one given slots.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/jit/repeats.hpp"
#include "runtime/program.hpp"

namespace vek::jit::detail {

/// A program the generator cannot compile, and why.
struct Malformed {
    std::string what;
};

/// Where each step runs and which values cross from one segment to a later one.
struct SegmentPlan {
    std::vector<std::size_t> order;                           ///< step indices in the order they are emitted
    std::vector<std::pair<std::size_t, std::size_t>> ranges;  ///< ranges of `order`
    std::vector<std::uint32_t> loop_of;                       ///< per segment: the repeat it loops over, or none
    Repeats repeats;
    std::vector<std::uint32_t> segment_of;                    ///< per node: the segment computing it
    std::vector<std::uint32_t> slot_of;                       ///< per node: its crossing slot, or none
    std::uint32_t slots = 0;
    std::vector<std::uint32_t> partners;                      ///< rt::sine_partners, when any pair
};

/// The nodes a step reads.
template <class F>
void for_each_read(rt::Program const& program, rt::Instruction const& step, F&& f) {
    if (step.fused()) {
        f(std::uint64_t{step.mul_a});
        f(std::uint64_t{step.mul_b});
        f(std::uint64_t{step.addend});
        return;
    }
    for (std::uint64_t id : program.operands(step.target)) f(id);
}

/// Checks that every step reads only what an earlier step computed and every
/// column and output exists (else throws Malformed), and cuts the steps, in
/// emission order, into segments of at most `segment_steps` straight-line
/// steps and one per loop over a repeated shape (shapes of `repeat_steps` or
/// more steps in all; crossing shapes with `repeat_crossing`); with
/// `pair_sines`, a sin and a cos of one operand sit side by side.
SegmentPlan plan_segments(rt::Program const& program, std::size_t segment_steps, std::size_t repeat_steps,
                          bool repeat_crossing, bool pair_sines);

}  // namespace vek::jit::detail

#pragma once
// A sin and a cos of one operand, computed together: libm's sincos reduces
// the argument once for both and gives exactly the bits of its sin and of its
// cos (a test holds the library to that), so kernels and the interpreter may
// use it wherever each lane would call libm's sin and cos.

#include <cstdint>
#include <vector>

#include "runtime/program.hpp"

namespace vek::rt {

/// Fills `partner` with one entry per step of `program`: the step that
/// computes the cos of the same operand when the step is a sin, the sin when
/// it is a cos, `no_node` otherwise. Returns whether any step has a partner.
bool sine_partners(Program const& program, std::vector<std::uint32_t>& partner);

}  // namespace vek::rt

#pragma once
// The Hessian of one output as its structurally non-zero entries in row-major
// order, and which program output fills each of them. Built in memory on
// first use and never stored in graph files.

#include <cstdint>
#include <vector>

#include "graph/jacobian_pattern.hpp"
#include "graph/want.hpp"

namespace vek::rt {

struct SparseHessianPlan {
    SparsePattern pattern;  ///< n x n, both triangles; columns ascending within a row
    /// The kind of program whose block 2 computes the entries.
    Want kind = Want::Hessian;
    /// One per block-2 output of that program: the pattern entry it fills.
    /// Every entry is filled by exactly one output.
    std::vector<std::uint64_t> entry_of_output;
    /// SparseHessian: the program's block 2, one node per output in the order
    /// `entry_of_output` maps (pattern order for a star plan, the colouring's
    /// cells for a distance-2 one). An entry read from its mirror repeats the
    /// mirror's node.
    std::vector<std::uint32_t> entries;
    std::uint64_t colors = 0;  ///< gradient sweeps of the colouring the entries come from
    bool operator==(SparseHessianPlan const&) const = default;
};

}  // namespace vek::rt

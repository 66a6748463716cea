#pragma once
// Sparse second derivatives: the Hessian pattern of a single-output equation
// in row-major order, and the plan that writes each entry straight from the
// compressed colour columns into its place, with no dense intermediate.

#include <cstdint>
#include <span>

#include "graph/equation.hpp"
#include "graph/hessian.hpp"
#include "graph/hessian_plan.hpp"
#include "graph/sparse_hessian_plan.hpp"

namespace vek::rt {

/// The entries a distance-2 plan carries, in row-major order: every cell of
/// the plan is one entry, so the block-2 outputs of the Hessian program are a
/// permutation of the pattern.
SparseHessianPlan sparse_plan_from_cells(HessianPlan const& plan);

/// The entries read from a star colouring `color` of `pattern` (see
/// star_reads): one gradient sweep per colour; an off-diagonal entry read
/// from its mirror takes the mirror's node. `partial` is the output's gradient.
SparseHessianPlan star_plan(Arena& arena, std::vector<std::uint32_t> const& partial, HessianPattern const& pattern,
                            std::vector<std::uint32_t> const& color);

/// The plan of the equation's only output, built on first use and kept in
/// the equation; not_univariate with several outputs. Star colouring when it
/// needs fewer colours than distance-2 (whose stored plan it then never
/// builds), else the distance-2 plan of the dense Hessian.
SparseHessianPlan const& sparse_hessian_plan(Equation& eq);

/// The plan of sum over i of w_i * f_i for any number of outputs, w_i read
/// from seed column i: the union of the outputs' patterns (independent of
/// the weights' values), entries from one gradient sweep per colour of the
/// weighted gradient under the colouring with fewer colours (star or
/// distance-2; both read every entry from one node). Kind WeightedHessian,
/// built on first use and kept in the equation.
SparseHessianPlan const& weighted_hessian_plan(Equation& eq);

/// Which triangle of a symmetric pattern a caller takes.
enum class Triangle : std::uint8_t { Both, Lower, Upper };

/// The entries of `pattern` in `triangle` (the diagonal included), in
/// row-major order, and for every entry of `pattern` its position among them
/// (no_entry for one outside the triangle).
struct TriangleEntries {
    SparsePattern pattern;
    std::vector<std::uint64_t> position;
};
TriangleEntries triangle_entries(SparsePattern const& pattern, Triangle triangle);

}  // namespace vek::rt

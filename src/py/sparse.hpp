#pragma once
// Sparse derivatives: the Jacobian and Hessian patterns, and results whose
// derivative block holds only the pattern's entries.

#include <pybind11/pybind11.h>

#include "graph/jacobian_pattern.hpp"
#include "graph/sparse_hessian.hpp"
#include "graph/sparse_hessian_plan.hpp"
#include "py/equation.hpp"
#include "py/points.hpp"

namespace vek::py {

/// (rows, cols): one int64 array each, the pattern's entries in row-major order.
pybind11::tuple pattern_indices(rt::SparsePattern const& pattern);

/// A fresh array for `nnz` entries per point: (nnz,) at one unbatched point,
/// (nnz, N) for a batch; entry e is the run of N values at e * N.
ColumnBlock make_entry_block(std::size_t nnz, PointBlock const& p);

/// The block-2 result columns of a Hessian program: each output's column is
/// the row of `entries` that holds the pattern entry it computes, or with a
/// triangle, the row of its position there; an entry outside the triangle
/// goes to a scratch column of `npoints` values that nobody reads.
struct HessianEntryColumns {
    HessianEntryColumns(rt::SparseHessianPlan const& plan, ColumnBlock const& entries,
                        std::vector<std::uint64_t> const* position = nullptr, std::uint64_t npoints = 1);
    small_vector<double*, 32> columns;
    std::vector<double> scratch;
};

/// "both", "lower" or "upper"; ValueError for anything else.
rt::Triangle triangle_of(std::string_view name);

/// The Hessian plan an equation's sparse Hessian runs: the weighted sum's
/// with weights, else the only output's.
rt::SparseHessianPlan const& hessian_plan_for(PyEquation& e, bool weighted);

pybind11::tuple sparse_jacobian(PyEquation& e, pybind11::handle x);
/// (value, gradient or Jacobian, H); with `hessian_only`, H alone.
pybind11::object sparse_hessian(PyEquation& e, pybind11::handle x, pybind11::handle weights, std::string_view triangle,
                                bool hessian_only);

}  // namespace vek::py

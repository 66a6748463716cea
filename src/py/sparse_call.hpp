#pragma once
// `SparseCall`: sparse derivative entries bound once to a point array and
// written into the same preallocated arrays at every call.

#include <optional>

#include <pybind11/pybind11.h>

#include "graph/want.hpp"
#include "py/equation.hpp"
#include "py/points.hpp"
#include "py/sparse.hpp"

namespace vek::py {

struct PySparseCall {
    pybind11::object owner;  ///< the Python Equation, kept alive
    PyEquation* equation;
    rt::Want want;       ///< JACOBIAN, GRADIENT or HESSIAN, as the caller named it
    rt::Want kind;       ///< the program that runs: the Hessian plan's kind for HESSIAN
    bool hessian_only;   ///< HESSIAN without the value and the gradient
    pybind11::object x;
    PointBlock points;
    pybind11::object weights;  ///< HESSIAN of the weighted outputs: the bound weights, else None
    PointBlock weight_columns;
    std::optional<ColumnBlock> value_block;
    std::optional<PatternBlock> gradient_block;   ///< HESSIAN of one output: the dense gradient
    std::optional<ColumnBlock> jacobian_entries;  ///< JACOBIAN, GRADIENT, weighted HESSIAN of several: (nnz, N)
    std::optional<ColumnBlock> hessian_entries;   ///< HESSIAN: (nnz, N)
    std::optional<HessianEntryColumns> hessian_columns;

    PySparseCall(pybind11::object equation, rt::Want want, pybind11::handle x, pybind11::handle weights,
                 rt::Triangle triangle, bool hessian_only);

    /// Evaluates at the points `x` holds now, into the same arrays.
    void operator()();
};

void register_sparse_call(pybind11::module_& m);

}  // namespace vek::py

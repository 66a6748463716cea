#pragma once
// `Call`: an evaluation bound once to a point array (and, for the
// directional kinds, a direction or weight array) and run many times into the
// same result arrays.

#include <optional>

#include <pybind11/pybind11.h>

#include "graph/want.hpp"
#include "py/equation.hpp"
#include "py/points.hpp"

namespace vek::py {

/// What `__reduce__` of a bound call raises: it holds this process's arrays,
/// so what travels is its equation and arrays, bound again by `rebind`
/// (`buffer()`, `sparse_buffer()`) after unpickling.
[[noreturn]] void refuse_pickling_bound(char const* type, char const* rebind);

struct PyCall {
    pybind11::object owner;  ///< the Python Equation, kept alive
    PyEquation* equation;
    rt::Want want;
    pybind11::object x;
    PointBlock points;
    pybind11::object v = pybind11::none();  ///< direction (jvp, hvp) or weights (vjp)
    PointBlock direction;
    std::optional<ColumnBlock> value_block;
    std::optional<PatternBlock> jacobian_block;  ///< the sweep writes its entries in place
    std::optional<ScratchBlock> hessian_scratch;
    std::optional<DenseBlock> hessian_block;
    std::optional<ColumnBlock> product_block;

    /// Converts the arrays once and makes every result block. `v` (None or
    /// an array) is read only by the directional kinds.
    PyCall(pybind11::object equation, rt::Want want, pybind11::handle x, pybind11::handle v);

    /// Evaluates at the points `x` holds now, into the same arrays.
    void operator()();

private:
    void bind_direction(pybind11::handle v);
};

}  // namespace vek::py

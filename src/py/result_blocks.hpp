#pragma once
// Result blocks that several evaluation methods share: the value part and the
// dense gradient or Jacobian that a sweep writes its entries into.

#include <cstdint>
#include <span>

#include "graph/derivatives.hpp"
#include "py/points.hpp"

namespace vek::py {

/// The value part of a result: a float through a one-element local block for
/// one output at one unbatched point, otherwise an array (the caller's `out`,
/// a 0-d one for that float, when given).
class ValueBlock {
public:
    ValueBlock(PyEquation const& e, PointBlock const& p, pybind11::handle out = {})
        : is_float_(e.eq.outputs.size() == 1 && !p.batch && (!out || out.is_none())),
          array_(is_float_ ? ColumnBlock{} : make_value_block(e.eq.outputs.size(), p, out)) {}
    std::span<double* const> columns() const {
        return is_float_ ? std::span<double* const>(&scalar_column_, 1) : view(array_.columns);
    }
    pybind11::object result() const {
        return is_float_ ? pybind11::object(pybind11::float_(scalar_)) : pybind11::object(array_.array);
    }

private:
    static ColumnBlock make_value_block(std::size_t m, PointBlock const& p, pybind11::handle out) {
        auto outputs = static_cast<std::int64_t>(m);
        return make_column_block(result_shape({outputs}, m, p), m, p.npoints, out);
    }
    double scalar_ = 0.0;
    double* scalar_column_ = &scalar_;
    bool is_float_;
    ColumnBlock array_;
};

/// The dense gradient or Jacobian that a sweep writes its sparse entries into.
inline PatternBlock dense_jacobian(PyEquation& e, PointBlock const& p, pybind11::handle out = {}) {
    std::size_t m = e.eq.outputs.size(), n = e.eq.arity();
    ResultShape shape = result_shape({static_cast<std::int64_t>(m), static_cast<std::int64_t>(n)}, m, p);
    return make_pattern_block(shape, rt::jacobian_pattern(e.eq), p.npoints, out);
}

}  // namespace vek::py

#pragma once
// Python points into input columns, and result arrays out of result columns.
// A block's columns point into storage the block owns (its inline vectors or
// the NumPy arrays it keeps), so a block is filled in place and never moved.

#include <cstdint>
#include <initializer_list>
#include <span>

#include <boost/container/small_vector.hpp>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "graph/jacobian_pattern.hpp"
#include "py/equation.hpp"

namespace vek::py {

/// Points as the engine reads them: C-contiguous float64, aligned for double
/// (a buffer deserialised from the network may start at any byte).
using DoubleArray = pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast |
                                                  pybind11::detail::npy_api::NPY_ARRAY_ALIGNED_>;

template <class T, std::size_t N>
using small_vector = boost::container::small_vector<T, N>;

struct PointBlock {
    small_vector<double const*, 16> columns;
    small_vector<double, 16> scalars;
    small_vector<pybind11::object, 2> arrays;
    small_vector<double, 16> broadcast;
    std::uint64_t npoints = 1;
    bool batch = false;

    PointBlock() = default;
    PointBlock(PointBlock const&) = delete;
    PointBlock& operator=(PointBlock const&) = delete;
};

/// What a point-shaped argument is, for the notes of its refusals.
enum class PointRole { point, direction };

/// Converts one point argument (dict, sequence or array) for the equation's symbols.
void to_point_block(pybind11::handle x, PyEquation const& eq, PointBlock& block,
                    PointRole role = PointRole::point);

/// Converts a per-output weight argument (sequence or array): one column per output.
void to_weight_block(pybind11::handle w, PyEquation const& eq, PointBlock& block);

/// At most four extents; the outputs axis dropped for exactly one output, a
/// trailing point axis added for a batch.
struct ResultShape {
    std::int64_t extents[4] = {};
    unsigned count = 0;
    std::vector<pybind11::ssize_t> dims() const { return {extents, extents + count}; }
};

ResultShape result_shape(std::initializer_list<std::int64_t> base, std::size_t outputs, PointBlock const& block);

/// The array a result is written into: a fresh one when `out` is null or
/// None, else the caller's, which must be a writable, aligned, C-contiguous
/// float64 array of exactly `shape` (TypeError for anything but such an array,
/// ValueError for a wrong shape). `name` names the argument in refusals.
pybind11::array_t<double> result_array(ResultShape const& shape, pybind11::handle out = {},
                                       char const* name = "out");

/// Refuses (ValueError) result arrays that share memory with the point or
/// direction columns the sweep reads, or with one another: results are
/// written while points are still being read.
void refuse_overlap(std::span<pybind11::handle const> outs, std::span<PointBlock const* const> inputs);

/// A float64 array (fresh, or the caller's `out`) whose consecutive columns of
/// npoints values are the results.
struct ColumnBlock {
    pybind11::object array;  ///< null until made, so an unused block costs nothing
    small_vector<double*, 32> columns;
};
ColumnBlock make_column_block(ResultShape const& shape, std::size_t ncolumns, std::uint64_t npoints,
                              pybind11::handle out = {});

/// A float64 array (fresh, or the caller's `out`) that dense results are scattered into.
struct DenseBlock {
    pybind11::object array;
    double* data = nullptr;
    std::uint64_t npoints = 0;
};
DenseBlock make_dense_block(ResultShape const& shape, std::uint64_t npoints, pybind11::handle out = {});

/// A zero-filled dense Jacobian (fresh, or the caller's `out`) whose structurally non-zero cells take the
/// sparse entries directly, so no scatter pass follows the sweep: entry e of
/// row r and column c is the run of npoints values at (r * n + c) * npoints.
struct PatternBlock {
    pybind11::object array;
    small_vector<double*, 32> columns;
};
PatternBlock make_pattern_block(ResultShape const& shape, rt::JacobianPattern const& pattern, std::uint64_t npoints,
                                pybind11::handle out = {});

/// A private zeroed buffer for structurally non-zero entries before they are scattered.
struct ScratchBlock {
    std::vector<double> buffer;
    small_vector<double*, 32> columns;
};
ScratchBlock make_scratch_block(std::size_t ncolumns, std::uint64_t npoints);

}  // namespace vek::py

namespace vek::py {

/// A small vector's elements as a span (its iterators are not contiguous ones).
template <class T, std::size_t N>
std::span<T const> view(small_vector<T, N> const& v) {
    return {v.data(), v.size()};
}

}  // namespace vek::py

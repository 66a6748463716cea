// `SparseCall`: sparse derivative entries bound once to a point array and
// written into the same preallocated arrays at every call.

#include "py/sparse_call.hpp"

#include <fmt/format.h>
#include <pybind11/numpy.h>

#include "core/py_error.hpp"
#include "graph/derivatives.hpp"
#include "graph/sparse_hessian.hpp"
#include "kernels/kernel_slot.hpp"
#include "py/evaluate.hpp"
#include "py/kernel_methods.hpp"
#include "py/result_blocks.hpp"

namespace pb = pybind11;

namespace vek::py {
namespace {

using rt::Want;
using Columns = std::span<double* const>;

// As Call's blocks: a float for a zero-dimensional result (one output at one point).
pb::object read_array(pb::object const& array) {
    if (!array) raise(errc::wrong_column_count);
    auto values = pb::reinterpret_borrow<pb::array_t<double>>(array);
    if (values.ndim() == 0) return pb::float_(*values.data());
    return array;
}

}  // namespace

PySparseCall::PySparseCall(pb::object owner_, Want want_, pb::handle x_)
    : owner(std::move(owner_)), want(want_), kind(want_) {
    if (want != Want::Jacobian && want != Want::Gradient && want != Want::Hessian)
        throw pb::value_error("sparse_buffer computes Want.JACOBIAN, Want.GRADIENT or Want.HESSIAN");
    equation = &owner.cast<PyEquation&>();
    PyEquation& e = *equation;
    rt::SparseHessianPlan const* plan = want == Want::Hessian ? &rt::sparse_hessian_plan(e.eq) : nullptr;
    if (plan) kind = plan->kind;
    x = DoubleArray(pb::reinterpret_borrow<pb::object>(x_));
    to_point_block(x, e, points);
    std::size_t m = e.eq.outputs.size();
    std::uint64_t N = points.npoints;
    if (want != Want::Gradient)
        value_block.emplace(make_column_block(result_shape({static_cast<std::int64_t>(m)}, m, points), m, N));
    if (plan) {
        gradient_block.emplace(dense_jacobian(e, points));
        hessian_entries.emplace(make_entry_block(plan->pattern.col.size(), points));
        hessian_columns.emplace(*plan, *hessian_entries);
    } else {
        jacobian_entries.emplace(make_entry_block(rt::jacobian_pattern(e.eq).partial.size(), points));
    }
}

void PySparseCall::operator()() {
    PyEquation& e = *equation;
    auto compiled = rt::obtain(e.eq, e.slots, kind, points.npoints);
    auto columns_of = [](auto const& block) { return block ? view(block->columns) : Columns{}; };
    rt::ResultBlocks results{columns_of(value_block), columns_of(jacobian_entries), columns_of(hessian_columns)};
    if (gradient_block) results[1] = view(gradient_block->columns);
    GilLock gil;
    rt::sweep(e.cache, kind, *compiled, view(points.columns), points.npoints, results, gil);
}

void register_sparse_call(pb::module_& m) {
    pb::class_<PySparseCall>(m, "SparseCall", R"doc(Sparse derivative entries bound to a point array; see Equation.sparse_buffer.

Calling it evaluates at the values the bound x holds now and writes into
the same arrays, which the properties return (never copies).)doc")
        .def("__repr__",
             [](PySparseCall const& c) {
                 return fmt::format("<vek.SparseCall {} at {} point{}>", rt::want_name(c.want), c.points.npoints,
                                    c.points.npoints == 1 ? "" : "s");
             })
        .def("__call__", [](PySparseCall& c) { c(); }, "Evaluates at the points x holds now.")
        .def(
            "wait_for_kernel", [](PySparseCall& c) { return wait_for_kernel(*c.equation, c.kind); },
            "Waits for the kernel this call runs (its own kind of program when the Hessian is star-coloured); "
            "True when one is installed.")
        .def_property_readonly(
            "nodes", [](PySparseCall& c) { return nodes(*c.equation, c.kind); },
            "Steps of the program this call runs, as Equation.nodes counts them.")
        .def_property_readonly("x", [](PySparseCall const& c) { return c.x; }, "The bound point array.")
        .def_property_readonly(
            "value",
            [](PySparseCall const& c) { return read_array(c.value_block ? c.value_block->array : pb::object()); },
            "The outputs: (N,) for one output, (m, N) otherwise, a float for one output at one point; Error for "
            "Want.GRADIENT.")
        .def_property_readonly(
            "jacobian",
            [](PySparseCall const& c) {
                if (c.gradient_block) return c.gradient_block->array;
                return read_array(c.jacobian_entries->array);
            },
            "JACOBIAN and GRADIENT: the entries (nnz, N) in the order of jacobian_pattern; HESSIAN: the dense "
            "gradient (n, N).")
        .def_property_readonly(
            "hessian",
            [](PySparseCall const& c) {
                return read_array(c.hessian_entries ? c.hessian_entries->array : pb::object());
            },
            "HESSIAN: the entries (nnz, N) in the order of hessian_pattern; Error otherwise.");
}

}  // namespace vek::py

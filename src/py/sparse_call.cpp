// `SparseCall`: sparse derivative entries bound once to a point array and
// written into the same preallocated arrays at every call.

#include "py/sparse_call.hpp"

#include <fmt/format.h>
#include <pybind11/numpy.h>

#include "core/py_error.hpp"
#include "graph/derivatives.hpp"
#include "graph/sparse_hessian.hpp"
#include "kernels/kernel_slot.hpp"
#include "py/call.hpp"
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
    // An empty object stands for a block that the constructor did not make, such as the value with
    // hessian_only. It becomes an Error here instead of a null handle returned to Python.
    if (!array) raise(errc::wrong_column_count);
    // Only reinterprets the handle, with no check or conversion, so the array must already hold
    // doubles.
    auto values = pb::reinterpret_borrow<pb::array_t<double>>(array);
    // The float is a snapshot of the value at this moment. An array of one or more dimensions is
    // returned itself, so the next call changes what the caller sees through it.
    if (values.ndim() == 0) return pb::float_(*values.data());
    return array;
}

}  // namespace

// Does all the work that can be done once: checks the options, binds the points and weights, and
// allocates the blocks this want needs. The blocks that stay empty later tell the call what to
// skip and the properties what to refuse.
PySparseCall::PySparseCall(pb::object owner_, Want want_, pb::handle x_, pb::handle weights_, rt::Triangle triangle,
                           bool hessian_only_)
    : owner(std::move(owner_)), want(want_), kind(want_), hessian_only(hessian_only_) {
    // The option checks run before the points are converted and before anything is allocated, so a
    // bad combination fails early.
    if (want != Want::Jacobian && want != Want::Gradient && want != Want::Hessian)
        throw pb::value_error("sparse_buffer computes Want.JACOBIAN, Want.GRADIENT or Want.HESSIAN");
    bool const weighted = !weights_.is_none();
    if (want != Want::Hessian && (weighted || triangle != rt::Triangle::Both))
        throw pb::value_error("weights and triangle belong to Want.HESSIAN");
    if (hessian_only && want != Want::Hessian) throw pb::value_error("hessian_only needs Want.HESSIAN");
    if (hessian_only && (weighted || triangle != rt::Triangle::Both))
        throw pb::value_error("hessian_only computes the whole Hessian of one equation: without weights or triangle");
    // A plain pointer into the Python object; it stays valid because owner holds a reference for
    // as long as this call exists.
    equation = &owner.cast<PyEquation&>();
    PyEquation& e = *equation;
    // From here on a null plan means JACOBIAN or GRADIENT, and a non-null one means HESSIAN.
    rt::SparseHessianPlan const* plan = want == Want::Hessian ? &hessian_plan_for(e, weighted) : nullptr;
    // kind selects the program and may differ from want: the plan names its own kind, and
    // hessian_only replaces that with the entries-only program. For JACOBIAN and GRADIENT it stays
    // equal to want.
    if (plan) kind = hessian_only ? Want::SparseHessianEntries : plan->kind;
    // The array is kept as a member because later calls read the points through the columns taken
    // from it on the next line and never convert x again.
    x = DoubleArray(pb::reinterpret_borrow<pb::object>(x_));
    to_point_block(x, e, points);
    weights = pb::none();
    if (weighted) {
        weights = DoubleArray(pb::reinterpret_borrow<pb::object>(weights_));
        to_weight_block(weights, e, weight_columns);
        // The counts alone are not enough: x of shape (n,) and x of shape (n, 1) both have one
        // point but differ in batch, so the weights must agree in both.
        if (weight_columns.npoints != points.npoints || weight_columns.batch != points.batch)
            raise(errc::wrong_direction, fmt::format("{} points but {} weight columns", points.npoints,
                                                     weight_columns.npoints));
    }
    std::size_t m = e.eq.outputs.size();
    std::uint64_t N = points.npoints;
    // Unlike sparse_jacobian, this makes an array even for one output at one point, since each
    // call needs a fixed place to write to; read_array turns it into a float on access.
    if (want != Want::Gradient && !hessian_only)
        value_block.emplace(make_column_block(result_shape({static_cast<std::int64_t>(m)}, m, points), m, N));
    if (plan && m == 1 && !hessian_only) gradient_block.emplace(dense_jacobian(e, points));
    // JACOBIAN and GRADIENT store entries for any number of outputs, HESSIAN only for several. For
    // ["x*y", "x + 3"] and 5 points that is a (3, 5) array. The condition excludes the one above,
    // so at most one first-derivative block exists.
    if (!plan || (m != 1 && !hessian_only)) jacobian_entries.emplace(make_entry_block(rt::jacobian_pattern(e.eq).partial.size(), points));
    if (plan) {
        // Needed only inside this block: the constructor below turns the positions into pointers
        // and keeps no reference to the part.
        std::optional<rt::TriangleEntries> part;
        if (triangle != rt::Triangle::Both) part = rt::triangle_entries(plan->pattern, triangle);
        hessian_entries.emplace(make_entry_block((part ? part->pattern : plan->pattern).col.size(), points));
        // Must follow hessian_entries, because it stores the addresses of that block's rows.
        // Replacing the entry block later would leave these pointers stale.
        hessian_columns.emplace(*plan, *hessian_entries, part ? &part->position : nullptr, N);
    }
}

// Allocates no result arrays: it fetches the program for kind, gathers the column pointers made by
// the constructor and sweeps over them. Arrays obtained earlier from the properties are therefore
// overwritten.
void PySparseCall::operator()() {
    PyEquation& e = *equation;
    auto compiled = program_for(e, kind, points.npoints);
    // A block that was not made becomes an empty span, which keeps the other blocks at their fixed
    // positions. It also accepts HessianEntryColumns, since it uses only the columns member.
    auto columns_of = [](auto const& block) { return block ? view(block->columns) : Columns{}; };
    rt::ResultBlocks results{columns_of(value_block), columns_of(jacobian_entries), columns_of(hessian_columns)};
    // The dense gradient takes the first-derivative slot, which is empty at this point because
    // jacobian_entries is never made together with gradient_block.
    if (gradient_block) results[1] = view(gradient_block->columns);
    GilLock gil;
    if (!weights.is_none()) {
        rt::sweep_directional(e.cache, kind, *compiled, view(points.columns), points.npoints,
                              view(weight_columns.columns), weight_columns.npoints, results, gil);
        return;
    }
    rt::sweep(e.cache, kind, *compiled, view(points.columns), points.npoints, results, gil);
}

void register_sparse_call(pb::module_& m) {
    pb::class_<PySparseCall>(m, "SparseCall", R"doc(Sparse derivative entries bound to a point array; see Equation.sparse_buffer.

Calling it evaluates at the values the bound x holds now and writes into
the same arrays, which the properties return (never copies).)doc")
        .def("__repr__",
             [](PySparseCall const& c) {
                 // Shows want, the caller's choice, and not kind, which may name a program the
                 // caller never asked for by name.
                 return fmt::format("<vek.SparseCall {}{} at {} point{}>", rt::want_name(c.want),
                                    c.hessian_only ? " (hessian only)" : "", c.points.npoints,
                                    c.points.npoints == 1 ? "" : "s");
             })
        .def("__call__", [](PySparseCall& c) { c(); }, "Evaluates at the points x holds now.")
        .def("__reduce__",
             [](PySparseCall const&) -> pb::object { refuse_pickling_bound("SparseCall", "sparse_buffer()"); })
        .def(
            "wait_for_kernel", [](PySparseCall& c) { return wait_for_kernel(*c.equation, c.kind); },
            "Waits for the kernel this call runs (its own kind of program when the Hessian is star-coloured); "
            "True when one is installed.")
        .def_property_readonly(
            "nodes", [](PySparseCall& c) { return nodes(*c.equation, c.kind); },
            "The number of nodes of the program this call runs, as Equation.nodes counts them: the steps of one "
            "point.")
        .def_property_readonly("x", [](PySparseCall const& c) { return c.x; }, "The bound point array.")
        .def_property_readonly(
            "weights", [](PySparseCall const& c) { return c.weights; },
            "The bound weights of the outputs (HESSIAN of their weighted sum), read at every call; None without.")
        .def_property_readonly(
            "value",
            [](PySparseCall const& c) { return read_array(c.value_block ? c.value_block->array : pb::object()); },
            "The outputs: (N,) for one output, (m, N) otherwise, a float for one output at one point; Error for "
            "Want.GRADIENT and with hessian_only.")
        .def_property_readonly(
            "jacobian",
            [](PySparseCall const& c) {
                // Returned without read_array because the gradient has an axis over the inputs, so
                // it is never zero-dimensional.
                if (c.gradient_block) return c.gradient_block->array;
                return read_array(c.jacobian_entries ? c.jacobian_entries->array : pb::object());
            },
            "JACOBIAN and GRADIENT: the entries (nnz, N) in the order of jacobian_pattern; HESSIAN: the dense "
            "gradient (n, N) of one output, the Jacobian's entries (nnz, N) of several (with weights); Error with "
            "hessian_only.")
        .def_property_readonly(
            "hessian",
            [](PySparseCall const& c) {
                // The entry axis is there even for one point, so this gives an array and not a
                // float; read_array serves here to raise the Error when there is no Hessian.
                return read_array(c.hessian_entries ? c.hessian_entries->array : pb::object());
            },
            "HESSIAN: the entries (nnz, N) in the order of hessian_pattern (of triangle_pattern with a triangle); "
            "Error otherwise.");
}

}  // namespace vek::py

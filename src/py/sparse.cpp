// The sparse-derivative methods and properties of `Equation`. A sweep writes
// every entry straight into its row of the result: the Jacobian program's
// entries are in pattern order already, and each block-2 output of a Hessian
// program is pointed at the pattern entry it computes.

#include "py/sparse.hpp"

#include <fmt/format.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "core/py_error.hpp"
#include "graph/derivatives.hpp"
#include "graph/sparse_hessian.hpp"
#include "kernels/kernel_slot.hpp"
#include "py/evaluate.hpp"
#include "py/registration.hpp"
#include "py/result_blocks.hpp"
#include "py/sparse_call.hpp"

namespace pb = pybind11;

namespace vek::py {
namespace {

using rt::Want;
using Columns = std::span<double* const>;
using namespace pybind11::literals;

// SciPy is an optional extra: only a sparse result at one unbatched point
// needs it, and it is imported before anything is computed.
pb::module_ scipy_sparse() {
    // Only an ImportError gets the install hint; an exception of another type raised while SciPy
    // loads passes through unchanged, so a different fault is not reported as a missing extra.
    try {
        return pb::module_::import("scipy.sparse");
    } catch (pb::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        // raise_from sets the new ImportError as Python's current error with the original as its
        // cause. It does not throw by itself, so the error_already_set below picks up that pending
        // error and carries it through C++.
        pb::raise_from(e, PyExc_ImportError,
                       "a sparse derivative at one point is a scipy.sparse.csr_array and needs SciPy, the "
                       "'scipy' extra: pip install 'vek[scipy]' (a batch of points returns NumPy arrays)");
        throw pb::error_already_set();
    }
}

// The elements start uninitialised, so each caller has to fill the whole array before it hands it
// to Python.
pb::array_t<std::int64_t> int64_array(std::size_t size) { return pb::array_t<std::int64_t>(static_cast<pb::ssize_t>(size)); }

// A fresh matrix over fresh index arrays, so that a caller who changes one
// result in place changes nothing else.
pb::object csr_array(pb::module_ const& sparse, pb::object data, rt::SparsePattern const& pattern) {
    // rowptr has one more element than there are rows: for ["x * y", "sin(y)"] it is [0, 2, 3]
    // with col [0, 1, 1], which makes 2 rows. Entries rowptr[i] up to rowptr[i + 1] belong to row
    // i.
    std::size_t rows = pattern.rowptr.size() - 1;
    auto indptr = int64_array(pattern.rowptr.size());
    auto indices = int64_array(pattern.col.size());
    std::copy(pattern.rowptr.begin(), pattern.rowptr.end(), indptr.mutable_data());
    std::copy(pattern.col.begin(), pattern.col.end(), indices.mutable_data());
    // The shape is passed explicitly because SciPy would otherwise infer the column count from the
    // largest index, and trailing columns without an entry would be lost.
    auto shape = pb::make_tuple(rows, pattern.columns);
    // SciPy reads the tuple as (data, indices, indptr), so the column indices come before the row
    // pointers. The data must already be in pattern order, since nothing is sorted here.
    return sparse.attr("csr_array")(pb::make_tuple(std::move(data), indices, indptr), "shape"_a = shape);
}

// For programs without weights. The GilLock is local to this function, so it is gone before the
// caller goes on to build Python objects from the results.
void run(PyEquation& e, Want want, rt::CompiledProgram const& c, PointBlock const& p, rt::ResultBlocks const& r) {
    GilLock gil;
    rt::sweep(e.cache, want, c, view(p.columns), p.npoints, r, gil);
}

}  // namespace

// Expands the compressed rows into one row index per entry and copies the column indices as they
// are. With rowptr [0, 2, 3] and col [0, 1, 1], row 0 fills positions 0 and 1 and row 1 fills
// position 2, giving rows [0, 0, 1] and cols [0, 1, 1].
pb::tuple pattern_indices(rt::SparsePattern const& pattern) {
    auto rows = int64_array(pattern.col.size());
    auto cols = int64_array(pattern.col.size());
    std::int64_t* r = rows.mutable_data();
    // Writing the bound as i + 1 < size avoids an unsigned wrap if rowptr is empty. A row without
    // entries has two equal bounds, so its fill writes nothing.
    for (std::size_t i = 0; i + 1 < pattern.rowptr.size(); ++i)
        std::fill(r + pattern.rowptr[i], r + pattern.rowptr[i + 1], static_cast<std::int64_t>(i));
    std::copy(pattern.col.begin(), pattern.col.end(), cols.mutable_data());
    return pb::make_tuple(rows, cols);
}

// The entry axis comes first and the point axis is added only for a batch. The test is the batch
// flag and not the point count, so a batch of one point still gives (nnz, 1), while a single
// unbatched point gives (nnz,).
ColumnBlock make_entry_block(std::size_t nnz, PointBlock const& p) {
    ResultShape shape;
    shape.extents[shape.count++] = static_cast<std::int64_t>(nnz);
    if (p.batch) shape.extents[shape.count++] = static_cast<std::int64_t>(p.npoints);
    // One column per entry, each npoints values long, which lets a sweep write an entry for all
    // points as one contiguous run.
    return make_column_block(shape, nnz, p.npoints);
}

// Converts the points, fetches the pattern and the program, allocates the result arrays, sweeps
// into them and only then wraps the entries. The entry array serves directly as CSR data because
// the program's outputs follow the pattern's order.
pb::tuple sparse_jacobian(PyEquation& e, pb::handle x) {
    PointBlock p;
    // This has to come first: it sets p.batch, which decides whether SciPy is needed, and
    // p.npoints, which sizes the result blocks and is passed to program_for.
    to_point_block(x, e, p);
    std::optional<pb::module_> sparse;
    if (!p.batch) sparse = scipy_sparse();
    rt::JacobianPattern const& jp = rt::jacobian_pattern(e.eq);
    auto c = program_for(e, Want::Jacobian, p.npoints);
    ValueBlock value(e, p);
    // The number of partials is the number of pattern entries, so this block has one row for each
    // structurally non-zero entry and none for the zeros.
    ColumnBlock entries = make_entry_block(jp.partial.size(), p);
    // The three result blocks are positional: values, first derivatives, second derivatives. The
    // empty span says that this program has no second-derivative outputs.
    run(e, Want::Jacobian, *c, p, {value.columns(), view(entries.columns), Columns{}});
    if (p.batch) return pb::make_tuple(value.result(), entries.array);
    // sparse is engaged exactly when the points are not a batch, so it may be dereferenced here,
    // after the batch case has returned.
    return pb::make_tuple(value.result(), csr_array(*sparse, entries.array, jp.pattern));
}

// The match is exact and case-sensitive: "lower" is accepted, while "Lower" or an empty name
// raises ValueError.
rt::Triangle triangle_of(std::string_view name) {
    if (name == "both") return rt::Triangle::Both;
    if (name == "lower") return rt::Triangle::Lower;
    if (name == "upper") return rt::Triangle::Upper;
    throw pb::value_error(fmt::format("triangle is 'both', 'lower' or 'upper', not '{}'", name));
}

// Returns a reference to a plan that the caller does not own. Callers that take no weights
// argument, such as hessian_pattern, pass whether the equation has other than one output, so that
// several outputs get the union pattern.
rt::SparseHessianPlan const& hessian_plan_for(PyEquation& e, bool weighted) {
    return weighted ? rt::weighted_hessian_plan(e.eq) : rt::sparse_hessian_plan(e.eq);
}

// The Hessian alone runs the plan's entries-only program: no value and no
// gradient are computed, and their steps are not in the program.
pb::object hessian_entries_only(PyEquation& e, pb::handle x, rt::Triangle triangle) {
    rt::SparseHessianPlan const& plan = rt::sparse_hessian_plan(e.eq);
    PointBlock p;
    to_point_block(x, e, p);
    std::optional<pb::module_> sparse;
    if (!p.batch) sparse = scipy_sparse();
    // The program kind is fixed here instead of taken from plan.kind as in the full call; the plan
    // still supplies the pattern and the place of each output.
    auto c = program_for(e, Want::SparseHessianEntries, p.npoints);
    // part must stay in scope until the end of the function: with one triangle, both the pattern
    // reference and the position pointer below point into it.
    std::optional<rt::TriangleEntries> part;
    if (triangle != rt::Triangle::Both) part = rt::triangle_entries(plan.pattern, triangle);
    // Both branches are lvalues, so this binds a reference and copies no pattern. The array size
    // and the final CSR indices both come from it, which keeps them consistent for a single
    // triangle.
    rt::SparsePattern const& pattern = part ? part->pattern : plan.pattern;
    ColumnBlock entries = make_entry_block(pattern.col.size(), p);
    HessianEntryColumns hessian(plan, entries, part ? &part->position : nullptr, p.npoints);
    {
        GilLock gil;
        // The two empty spans keep the entries in the third block, where a Hessian program writes
        // its second derivatives, although this one produces no value or gradient.
        rt::sweep(e.cache, Want::SparseHessianEntries, *c, view(p.columns), p.npoints,
                  {Columns{}, Columns{}, view(hessian.columns)}, gil);
    }
    if (p.batch) return entries.array;
    return csr_array(*sparse, entries.array, pattern);
}

// Checks the arguments, picks the plan, allocates value, first-derivative and Hessian blocks, and
// fills all three in one sweep. The weights only change which plan and which sweep function run;
// the layout of the results depends on the number of outputs and on whether x is a batch.
pb::object sparse_hessian(PyEquation& e, pb::handle x, pb::handle weights, std::string_view triangle_name,
                          bool hessian_only) {
    // Parsed before anything else, so a misspelt triangle fails before the points are converted or
    // a program is fetched.
    rt::Triangle const triangle = triangle_of(triangle_name);
    bool const weighted = !weights.is_none();
    if (hessian_only) {
        // The entries-only path uses the plan of a single output and has no place for weights, so
        // the combination is refused instead of ignoring the weights.
        if (weighted) throw pb::value_error("hessian_only is the Hessian of one output: without weights");
        return hessian_entries_only(e, x, triangle);
    }
    rt::SparseHessianPlan const& plan = hessian_plan_for(e, weighted);
    PointBlock p, w;
    to_point_block(x, e, p);
    if (weighted) to_weight_block(weights, e, w);
    std::optional<pb::module_> sparse;
    if (!p.batch) sparse = scipy_sparse();
    // The kind comes from the plan because the outputs must match plan.entry_of_output. Another
    // kind of program could compute its entries in a different order or number.
    auto c = program_for(e, plan.kind, p.npoints);
    ValueBlock value(e, p);
    // One output: the dense gradient, as without weights; several: the
    // Jacobian's entries, as sparse_jacobian gives them.
    bool const one = e.eq.outputs.size() == 1;
    // Exactly one of these two is engaged, chosen by one. Each later use has to test the same
    // flag, since dereferencing the other would read an empty optional.
    std::optional<PatternBlock> gradient;
    std::optional<ColumnBlock> jacobian;
    if (one) {
        gradient.emplace(dense_jacobian(e, p));
    } else {
        jacobian.emplace(make_entry_block(rt::jacobian_pattern(e.eq).partial.size(), p));
    }
    std::optional<rt::TriangleEntries> part;
    if (triangle != rt::Triangle::Both) part = rt::triangle_entries(plan.pattern, triangle);
    rt::SparsePattern const& pattern = part ? part->pattern : plan.pattern;
    // Sized by the chosen triangle. For "x * y + y ** 3" the full pattern has 3 entries, (0,1),
    // (1,0) and (1,1), and the lower triangle keeps the last 2, so the array has 2 rows instead of
    // 3.
    ColumnBlock entries = make_entry_block(pattern.col.size(), p);
    // Holds raw pointers into entries and, with a triangle, into its own scratch column, so both
    // have to outlive the sweep.
    HessianEntryColumns hessian(plan, entries, part ? &part->position : nullptr, p.npoints);
    rt::ResultBlocks results{value.columns(), one ? view(gradient->columns) : view(jacobian->columns),
                             view(hessian.columns)};
    {
        GilLock gil;
        // The weighted program reads the weights as extra inputs, so its sweep also takes their
        // columns and their own point count.
        if (weighted) {
            rt::sweep_directional(e.cache, plan.kind, *c, view(p.columns), p.npoints, view(w.columns), w.npoints,
                                  results, gil);
        } else {
            rt::sweep(e.cache, plan.kind, *c, view(p.columns), p.npoints, results, gil);
        }
    }
    pb::object first = one ? gradient->array : jacobian->array;
    if (p.batch) return pb::make_tuple(value.result(), first, entries.array);
    // Only the Jacobian of several outputs becomes a CSR matrix. The gradient of one output is
    // dense and is returned as the plain array.
    if (!one) first = csr_array(*sparse, first, rt::jacobian_pattern(e.eq).pattern);
    return pb::make_tuple(value.result(), first, csr_array(*sparse, entries.array, pattern));
}

// Resolves each program output to the address it writes to. For "x * y + y ** 3" with the lower
// triangle, full entries 0, 1, 2 map to no_entry, 0, 1: an output computing entry 0 goes to
// scratch, and one computing entry 2 goes to row 1 of entries.
HessianEntryColumns::HessianEntryColumns(rt::SparseHessianPlan const& plan, ColumnBlock const& entries,
                                         std::vector<std::uint64_t> const* position, std::uint64_t npoints)
    : columns(plan.entry_of_output.size()) {
    // Sized before the loop takes its address; a later resize could move the storage and leave the
    // columns dangling. Without a triangle it stays empty, as each output then has a row of its
    // own.
    if (position) scratch.assign(npoints, 0.0);
    for (std::size_t o = 0; o < columns.size(); ++o) {
        std::uint64_t entry = plan.entry_of_output[o];
        // Translates an index in the full pattern to an index in the triangle. The lookup is
        // unchecked, so entry_of_output must hold valid indices of the full pattern.
        if (position) entry = (*position)[entry];
        // The program still computes the outputs outside the triangle and needs somewhere to write
        // them, so they share the one scratch column. A triangle saves result memory, not steps.
        columns[o] = entry == rt::no_entry ? scratch.data() : entries.columns[entry];
    }
}

// Adds members to a class that already exists instead of defining one, so Equation must be
// registered in the module before this runs.
void register_sparse(pb::module_& m) {
    // Registered before sparse_buffer is defined, so that pybind11 can show the Python name
    // SparseCall in that method's signature.
    register_sparse_call(m);
    auto equation = pb::reinterpret_borrow<pb::class_<PyEquation>>(m.attr("Equation"));
    // Converting the default to a Python object needs the Want enum to be registered already;
    // otherwise the cast fails while the module is being imported.
    pb::object hessian_want = pb::cast(Want::Hessian);
    equation
        .def_property_readonly(
            "jacobian_pattern", [](PyEquation& e) { return pattern_indices(rt::jacobian_pattern(e.eq).pattern); },
            R"doc(The structurally non-zero entries of the m x n Jacobian, in row-major order.

A pair (rows, cols) of int64 arrays of length nnz; the same order as the
entries of sparse_jacobian. Known from the equation's derivatives: nothing
is evaluated.

    >>> eq = _vek.equation(["x * y", "sin(y)"])
    >>> rows, cols = eq.jacobian_pattern      # ([0, 0, 1], [0, 1, 1])
)doc")
        .def_property_readonly(
            "hessian_pattern",
            [](PyEquation& e) { return pattern_indices(hessian_plan_for(e, e.eq.outputs.size() != 1).pattern); },
            R"doc(The structurally non-zero entries of the n x n Hessian, both triangles, in row-major order.

A pair (rows, cols) of int64 arrays of length nnz; the same order as the
entries of sparse_hessian. With several outputs, the union of their
patterns: the entries of the Hessian of any weighted sum of the outputs
(sparse_hessian with weights), whatever the weights. Nothing is evaluated.

    >>> eq = _vek.equation("x * y + y ** 3")
    >>> rows, cols = eq.hessian_pattern       # ([0, 1, 1], [1, 0, 1])
)doc")
        .def(
            "triangle_pattern",
            [](PyEquation& e, std::string_view triangle) {
                // There is no weights argument here, so the output count picks the plan: one
                // output uses its own, several use the weighted sum's union pattern.
                auto const& plan = hessian_plan_for(e, e.eq.outputs.size() != 1);
                // The triangle's entries are a temporary that lives until the end of this
                // expression, which is enough because pattern_indices copies what it needs into
                // new arrays.
                return pattern_indices(rt::triangle_entries(plan.pattern, triangle_of(triangle)).pattern);
            },
            pb::arg("triangle") = "lower",
            R"doc(The entries of hessian_pattern in one triangle, the diagonal included, in row-major order.

triangle is "lower" (column <= row, as interior-point solvers take a
symmetric matrix), "upper" or "both". The same order as the entries of
sparse_hessian(..., triangle=triangle).

    >>> rows, cols = equation("x * y + y ** 3").triangle_pattern("lower")
    >>> rows.tolist(), cols.tolist()
    ([1, 1], [0, 1])
)doc")
        .def("sparse_jacobian", &sparse_jacobian, pb::arg("x"),
             R"doc(The values and the Jacobian, with the Jacobian as its pattern's entries only.

At one point (a dict or an array of n values): (value, J), J a
scipy.sparse.csr_array of shape (m, n) holding every entry of
jacobian_pattern (values that happen to be 0, NaN or infinite are kept).
For a batch ((n, N) array, or a dict of length-N arrays): (value, entries),
entries a float64 array (nnz, N) in the order of jacobian_pattern. The
entries equal those of jacobian bit for bit. Needs SciPy (the 'scipy' extra)
at one point only.

    >>> eq = equation(["x*y", "x + 3"])
    >>> value, J = eq.sparse_jacobian([1.0, 2.0])
    >>> J.toarray()
    array([[2., 1.],
           [1., 0.]])
    >>> value, entries = eq.sparse_jacobian(np.ones((2, 5)))
    >>> entries.shape
    (3, 5)
)doc")
        .def("sparse_hessian", &sparse_hessian, pb::arg("x"), pb::kw_only(), pb::arg("weights") = pb::none(),
             pb::arg("triangle") = "both", pb::arg("hessian_only") = false,
             R"doc(The value, the gradient and the Hessian, with the Hessian as its pattern's entries only.

Without weights, only for an equation with one output. At one point:
(value, gradient, H), gradient of shape (n,) and H a scipy.sparse.csr_array
(n, n) holding every entry of hessian_pattern. For a batch of N points:
(value (N,), gradient (n, N), entries (nnz, N)) with the entries in the
order of hessian_pattern, nnz x 8 bytes a point rather than n x n x 8. The
entries are read from the compressed colour columns straight into their
places, each from one computed second derivative (no solving), under a
distance-2 colouring or, when it needs fewer colours (as for an arrowhead),
a star colouring, which reads an entry through its mirror, so H is exactly
symmetric. The second derivatives are built in a leaner form than hessian's,
with about half the steps on chained sums of squares: the entries equal
hessian's to the last bits (a sum may group its terms otherwise); the value
and the gradient are hessian's bit for bit. Needs SciPy (the 'scipy' extra)
at one point only.

weights (one per output: (m,) at one point, (m, N) for a batch) gives the
Hessian of sum(weights[i] * f_i) for any number of outputs, from one
derivative program that reads the weights as inputs (never m Hessians):
(value, J, H) with J the Jacobian as sparse_jacobian gives it (the dense
gradient for one output) and H over the union pattern, hessian_pattern.

triangle ("both", "lower" or "upper") keeps the entries of one triangle
and the diagonal, in the order of triangle_pattern(triangle).

hessian_only=True returns the Hessian alone, H (the csr_array) at one point
or entries (nnz, N) for a batch, from a program that computes neither the
value nor the gradient; the entries equal those above bit for bit. One
output only: ValueError with weights.

    >>> eq = equation("x*x*y + y**3")
    >>> value, g, H = eq.sparse_hessian([1.0, 2.0])
    >>> H.toarray()
    array([[ 4.,  2.],
           [ 2., 12.]])
    >>> value, g, entries = eq.sparse_hessian(np.ones((2, 4)))
    >>> entries.shape
    (4, 4)
    >>> eq.sparse_hessian([1.0, 2.0], hessian_only=True, triangle="lower").toarray()
    array([[ 4.,  0.],
           [ 2., 12.]])
    >>> two = equation(["x*y", "y**3"])
    >>> value, J, L = two.sparse_hessian([1.0, 2.0], weights=[2.0, 1.0], triangle="lower")
    >>> L.toarray()
    array([[ 0.,  0.],
           [ 2., 12.]])
)doc")
        .def(
            "sparse_buffer",
            [](pb::object self, pb::handle x, Want want, pb::handle weights, std::string_view triangle,
               bool hessian_only) {
                // self is taken as a Python object and moved into the call, whose reference keeps
                // the Equation alive even if the caller drops its own.
                return std::make_unique<PySparseCall>(std::move(self), want, x, weights, triangle_of(triangle),
                                                      hessian_only);
            },
            pb::arg("x"), pb::arg("want") = hessian_want, pb::kw_only(), pb::arg("weights") = pb::none(),
            pb::arg("triangle") = "both", pb::arg("hessian_only") = false,
            R"doc(A SparseCall bound to the point array x: the fastest path to sparse entries.

want is Want.JACOBIAN, Want.GRADIENT or Want.HESSIAN. The result arrays are
made once, here; each call evaluates at the values x holds then and writes
into the same arrays: for HESSIAN, value (N,), jacobian (the gradient, n x N)
and hessian (nnz, N) in the order of hessian_pattern; for JACOBIAN, value
and jacobian (nnz, N) in the order of jacobian_pattern; GRADIENT as
JACOBIAN without the value. A one-dimensional x gives one point and drops
the N axis. NumPy only.

With HESSIAN, weights (an array (m,) or (m, N), bound as x is and read at
every call: change its values in place) gives the Hessian of the weighted
sum of the outputs, as sparse_hessian(x, weights=...): jacobian is then the
Jacobian's entries (nnz, N) for several outputs. triangle ("both", "lower",
"upper") keeps one triangle's entries, as sparse_hessian.

hessian_only=True (with HESSIAN) computes the Hessian entries alone: the
call runs a program without the value and the gradient and their steps, and
value and jacobian raise Error. The entries are those of the full call bit
for bit.

    >>> points = np.array([[1.0, 2.0], [2.0, 3.0]])
    >>> call = equation("x*x*y + y**3").sparse_buffer(points)
    >>> call(); call.hessian
    array([[ 4.,  6.],
           [ 2.,  4.],
           [ 2.,  4.],
           [12., 18.]])
)doc");
}

}  // namespace vek::py

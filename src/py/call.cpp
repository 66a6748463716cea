// `Call`: an evaluation bound once to a point array (and, for the
// directional kinds, a direction or weight array) and run many times into the
// same result arrays.

#include <fmt/format.h>

#include "core/py_error.hpp"
#include "graph/derivatives.hpp"
#include "graph/hessian.hpp"
#include "py/evaluate.hpp"
#include "py/points.hpp"
#include "py/registration.hpp"
#include "py/call.hpp"

namespace pb = pybind11;

namespace vek::py {
namespace {

using rt::Want;
using Columns = std::span<double* const>;

std::int64_t count(std::size_t n) { return static_cast<std::int64_t>(n); }

// Symbol-indexed products (vjp, hvp) have no outputs axis to drop.
ResultShape symbol_shape(std::size_t n, PointBlock const& p) {
    // The trailing axis follows the batch flag, not the number of points: with n = 3, a batch of 5
    // points gives (3, 5) and an unbatched point gives (3,).
    ResultShape shape;
    shape.extents[shape.count++] = count(n);
    if (p.batch) shape.extents[shape.count++] = count(p.npoints);
    return shape;
}

bool is_directional(Want want) { return want == Want::Jvp || want == Want::Vjp || want == Want::Hvp; }

// The caller's own array, which every run of the call reads in place: that is
// what lets the caller refill it between runs. One that NumPy would first
// convert (a list, another dtype, Fortran order, a strided view) is refused,
// because the call would read a copy that the refills never reach.
pb::object array_read_in_place(pb::handle value, char const* name) {
    // The isinstance test has to come first, because the reinterpret_borrow after it checks
    // nothing and the flags can only be read from an actual array.
    bool const aligned = pb::isinstance<pb::array>(value) &&
                         (pb::reinterpret_borrow<pb::array>(value).flags() & pb::detail::npy_api::NPY_ARRAY_ALIGNED_);
    // The result is the caller's object itself with one more reference, not a converted copy.
    if (DoubleArray::check_(value) && aligned) return pb::reinterpret_borrow<pb::object>(value);
    // An array of float64 in any layout; its layout alone is wrong.
    bool float64 = pb::array_t<double>::check_(value);
    std::string got = Py_TYPE(value.ptr())->tp_name;
    // Alignment is reported first, so an array that is both misaligned and strided is described as
    // not aligned. For example, numpy.arange(6.0)[::2] is aligned float64 and gets the
    // C-contiguous message.
    if (float64) got = aligned ? "a float64 array that is not C-contiguous" : "a float64 array that is not aligned";
    else if (pb::isinstance<pb::array>(value))
        got = "an array of " + pb::str(pb::reinterpret_borrow<pb::array>(value).dtype()).cast<std::string>();
    auto message = fmt::format(
        "buffer: {0} must be a C-contiguous float64 NumPy array, which every call reads in place (got {1}); "
        "convert it once with numpy.ascontiguousarray({0}, dtype=float), then refill Call.{0} for new values",
        name, got);
    // The right dtype in an unusable layout is a ValueError; a list or an array of another dtype
    // is a TypeError.
    if (float64) throw pb::value_error(message);
    throw pb::type_error(message);
}

}  // namespace

// Always throws, which is why the __reduce__ binding calls it without returning anything
// afterwards.
void refuse_pickling_bound(char const* type, char const* rebind) {
    throw pb::type_error(fmt::format("cannot pickle a {}: it is bound to this process's arrays; pickle its Equation "
                                     "and the arrays, and call {} again after unpickling",
                                     type, rebind));
}

// Does the checks and allocations once, so that a run only has to evaluate. The inputs are bound
// and checked before the program is obtained, and the result blocks are then chosen by `want`; a
// block left empty here is what read_block later reports as not filled.
PyCall::PyCall(pb::object owner_, Want want_, pb::handle x_, pb::handle v_) : owner(std::move(owner_)), want(want_) {
    // A plain pointer into the Python object: the `owner` member holds the reference that keeps it
    // valid for the life of the call.
    equation = &owner.cast<PyEquation&>();
    PyEquation& e = *equation;
    std::size_t m = e.eq.outputs.size(), n = e.eq.arity();
    x = array_read_in_place(x_, "x");
    to_point_block(x, e, points);
    if (want == Want::Hessian && m != 1)
        raise(errc::wrong_column_count,
              fmt::format("a bound Hessian needs exactly one output; this equation has {}", m));
    // An array passed as v with a kind that is not directional is ignored, not refused.
    bool with_direction = is_directional(want) && !v_.is_none();
    if (with_direction) bind_direction(v_);
    // Used here only to size the result blocks from the graph's output blocks; operator() obtains
    // its program again on each run.
    auto compiled = rt::obtain(e.eq, e.slots, want, 0, reach_for(e, points.npoints));
    auto block = [&](unsigned k) { return compiled->graph->block(k).second; };
    std::uint64_t N = points.npoints;

    if (want != Want::Gradient) value_block.emplace(make_column_block(result_shape({count(m)}, m, points), block(0), N));
    if (want == Want::Value) return;
    // These two kinds fill values and a product but no Jacobian. With m = 2 outputs, n = 3 symbols
    // and a batch of 5 points, jvp has shape (2, 5) and vjp (3, 5).
    if (with_direction && want != Want::Hvp) {
        // jvp: one product per output; vjp: one per symbol. Both are block 1.
        ResultShape shape = want == Want::Jvp ? result_shape({count(m)}, m, points) : symbol_shape(n, points);
        product_block.emplace(make_column_block(shape, block(1), N));
        return;
    }
    jacobian_block.emplace(
        make_pattern_block(result_shape({count(m), count(n)}, m, points), rt::jacobian_pattern(e.eq), N));
    // Only Hvp gets here with a direction. Its product is block 2, since the Jacobian made just
    // above takes the place of first derivatives.
    if (with_direction) product_block.emplace(make_column_block(symbol_shape(n, points), block(2), N));
    if (want == Want::Hessian) {
        // The sweep writes second derivatives in the compressed columns of the scratch block; the
        // dense array that Python sees is filled from them after each sweep.
        hessian_scratch.emplace(make_scratch_block(block(2), N));
        hessian_block.emplace(make_dense_block(result_shape({count(m), count(n), count(n)}, m, points), N));
    }
}

// Must run after `points` is filled, because the point counts are compared here.
void PyCall::bind_direction(pb::handle v_) {
    v = array_read_in_place(v_, "v");
    if (want == Want::Vjp) to_weight_block(v, *equation, direction);
    else to_point_block(v, *equation, direction, PointRole::direction);
    // One direction is not spread over several points: 4 points with a single direction raise an
    // error.
    if (direction.npoints != points.npoints)
        raise(errc::wrong_direction, fmt::format("x holds {} points and v holds {}", points.npoints,
                                                 direction.npoints));
}

void PyCall::operator()() {
    PyEquation& e = *equation;
    auto compiled = program_for(e, want, points.npoints);
    // A block that was not made becomes an empty span, so each result keeps its fixed position.
    auto columns_of = [](auto const& block) { return block ? view(block->columns) : Columns{}; };
    // The positions are values, first derivatives, second derivatives, matching the block numbers
    // used in the constructor.
    rt::ResultBlocks results{columns_of(value_block), columns_of(jacobian_block), columns_of(hessian_scratch)};
    // A product takes the position of the derivative it replaces: second for Hvp, first for Jvp
    // and Vjp. The constructor makes no other block for that position in these cases, so nothing
    // is overwritten.
    if (product_block) (want == Want::Hvp ? results[2] : results[1]) = view(product_block->columns);
    GilLock gil;
    if (v.is_none()) {
        rt::sweep(e.cache, want, *compiled, view(points.columns), points.npoints, results, gil);
    } else {
        rt::sweep_directional(e.cache, want, *compiled, view(points.columns), points.npoints,
                              view(direction.columns), direction.npoints, results, gil);
    }
    // This has to follow the sweep, which fills only the scratch columns. The constructor allows a
    // Hessian for one output only, so the first plan is the one needed. For n = 3 and 5 points the
    // dense span holds 3 * 3 * 5 = 45 numbers.
    if (hessian_block) {
        std::size_t n = e.eq.arity();
        std::span<double const* const> entries(hessian_scratch->columns.data(), hessian_scratch->columns.size());
        rt::expand_hessian(rt::hessian_plans(e.eq).front().coloring, entries,
                           {hessian_block->data, n * n * points.npoints}, n, points.npoints);
    }
}


namespace {

// Returns the bound result array itself, so the next run changes what the caller holds; a caller
// who wants to keep a result must copy it. A zero-dimensional result comes back as a Python float,
// which later runs leave alone.
template <class Block>
pb::object read_block(PyCall const& call, std::optional<Block> const& block, char const* name) {
    if (!block) {
        // Compared with want_count before it indexes the name table, so an out-of-range value
        // prints "?" instead of reading past the end.
        auto want = static_cast<unsigned>(call.want);
        raise(errc::wrong_column_count,
              fmt::format("a Call for Want.{} fills no {}",
                          want < rt::want_count ? rt::want_names[want] : std::string_view("?"), name));
    }
    auto array = pb::reinterpret_borrow<pb::array_t<double>>(block->array);
    if (array.ndim() == 0) return pb::float_(*array.data());
    return block->array;
}

// The type's call slot, straight to the evaluation: a bound call exists to be
// cheap at one point, and the generic route (looking up __call__, then the
// binding's argument dispatch) costs as much as a small kernel. __call__ stays
// registered for its docstring and for callers that look it up.
PyObject* call_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Either pointer may be null when the interpreter has nothing to pass, so each is tested
    // before its size is read.
    if ((args && PyTuple_GET_SIZE(args) != 0) || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "a Call takes no arguments: refill Call.x (and Call.v) in place");
        return nullptr;
    }
    // A C++ exception must not unwind into the interpreter that calls this slot. The translation
    // works on the exception in flight, so it has to happen inside the catch block, and nullptr
    // then tells Python that an error is set.
    try {
        pb::handle(self).cast<PyCall&>()();
    } catch (...) {
        pb::detail::try_translate_exceptions();
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace

void register_call(pb::module_& m) {
    auto type = pb::class_<PyCall>(m, "Call",
                       "An evaluation bound by Equation.buffer: each call evaluates at the values Call.x (and Call.v)\n"
                       "hold now, the caller's own arrays, and writes into the same result arrays.")
        .def("__repr__",
             [](PyCall const& c) {
                 auto want = static_cast<unsigned>(c.want);
                 return fmt::format("<vek.Call {} at {} point{}>",
                                    want < rt::want_count ? rt::want_name(c.want) : std::string_view("?"),
                                    c.points.npoints, c.points.npoints == 1 ? "" : "s");
             })
        .def("__call__", [](PyCall& c) { c(); },
             "Evaluates at the values Call.x (and Call.v) hold now, into the same result arrays.\n\n"
             ">>> call = equation(\"x*y\").buffer(np.array([2.0, 3.0]), Want.JACOBIAN)\n"
             ">>> call(); call.jacobian\n"
             "array([3., 2.])")
        .def("__reduce__", [](PyCall const&) -> pb::object { refuse_pickling_bound("Call", "buffer()"); })
        .def_property_readonly(
            "x", [](PyCall const& c) { return c.x; }, "The point array the call reads: refill it in place for new points.")
        .def_property_readonly(
            "value", [](PyCall const& c) { return read_block(c, c.value_block, "value"); },
            "The outputs of the last run: a float for one output at one point, else (m,), (N,) or (m, N).")
        .def_property_readonly(
            "jacobian", [](PyCall const& c) { return read_block(c, c.jacobian_block, "jacobian"); },
            "The first derivatives of the last run: (n,) for one output or (m, n), with a trailing N for N\n"
            "points; the gradient for Want.GRADIENT.")
        .def_property_readonly(
            "hessian", [](PyCall const& c) { return read_block(c, c.hessian_block, "hessian"); },
            "The second derivatives of the last run (Want.HESSIAN, one output): (n, n), or (n, n, N).")
        .def_property_readonly(
            "v", [](PyCall const& c) { return c.v; },
            "The direction or weight array the call reads (None without one): refill it in place.")
        .def_property_readonly(
            "product", [](PyCall const& c) { return read_block(c, c.product_block, "product"); },
            "The product of the last run: jvp (m,) per point, vjp and hvp (n,) per point, with a trailing N\n"
            "for N points.");
    // Must stay after the __call__ definition: assigning __call__ on a Python type resets its
    // tp_call to the generic lookup, which would undo this.
    reinterpret_cast<PyTypeObject*>(type.ptr())->tp_call = call_slot;
}

}  // namespace vek::py

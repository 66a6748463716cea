// The `Equation` type: construction from a filled arena and its read-only
// surface.

#include "py/equation.hpp"

#include <fmt/format.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "core/py_error.hpp"
#include "graph/hessian.hpp"
#include "py/call.hpp"
#include "py/evaluate.hpp"
#include "py/kernel_methods.hpp"
#include "py/persist.hpp"
#include "py/registration.hpp"

namespace pb = pybind11;

namespace vek::py {

// Takes the engine equation by value and ends up owning it inside the result. The symbol table is
// built first, because the loop reads names from `eq`, which is then moved from. If a name fails
// to decode, the exception leaves before the move and the keys made so far are released with
// `result`.
PyEquation wrap_equation(rt::Equation eq, bool remember) {
    PyEquation result;
    result.symbol_keys.reserve(eq.symbol_names.size());
    for (auto const& name : eq.symbol_names) {
        // The null error mode means strict decoding: a name that is not UTF-8 gives a null key
        // with the Python error already set, which the next line turns into a C++ exception.
        // Otherwise the call returns a new reference that this function must hand on.
        PyObject* key = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr);
        if (!key) throw pb::error_already_set();
        // Interning may swap `key` for an equal string that already exists, which is why the call
        // takes its address and why ownership is taken only afterwards. Strings in the keys of a
        // point dict are often interned too, so a lookup can then succeed on pointer identity
        // without comparing characters.
        PyUnicode_InternInPlace(&key);
        // Steals the reference instead of borrowing it: the decoding call has already counted it
        // once, and a second count would leak the string.
        result.symbol_keys.push_back(pb::reinterpret_steal<pb::object>(key));
    }
    // The vector is cast to a Python list first and then made a tuple. The tuple holds the same
    // string objects as symbol_keys, in the same order, so entry i of both names row i of a point
    // array.
    result.symbol_tuple = pb::tuple(pb::cast(result.symbol_keys));
    result.eq = std::move(eq);
    // Read through result.eq, since `eq` was moved from on the line before. The slots thus start
    // out with the options the equation itself carries.
    result.slots.assigned = result.eq.options;
    result.cache = rt::Caching(remember);
    return result;
}

namespace {

// The products take the direction (or weights) first and the point second,
// unlike every other method, whose first argument is the point. They take
// both by position only, so that no keyword can put one in the other's place.
constexpr char const* jvp_doc = R"~(Jacobian-vector product: each output's derivative along `direction`.

The second argument, `point`, is where to evaluate, in any form `evaluate`
takes: n values in the order of `symbols`, a dict of symbol values, or an
(n, N) array of N points. The first, `direction`, takes the same form: one
component per symbol, for as many points.

Returns (value, product). value is what `evaluate` returns; product has
shape (m,) for m outputs or (m, N) for N points, without the outputs axis
for one output (so a 0-d array at one point).

>>> equation("x**2*y").jvp([1.0, 0.0], [1.0, 2.0])
(2.0, array(4.))
)~";

// The example by hand, at x = 3 and y = 4 with weights 1 and 2: the outputs are 3*4 = 12 and 3.
// The entry for x is 1*4 + 2*1 = 6, and the entry for y is 1*3 + 2*0 = 3.
constexpr char const* vjp_doc = R"~(Vector-Jacobian product: the gradient of the outputs summed with `weights`.

The second argument, `point`, is where to evaluate, in any form `evaluate`
takes: n values in the order of `symbols`, a dict of symbol values, or an
(n, N) array of N points. The first, `weights`, holds one weight per output:
m values, or an (m, N) array for N points.

Returns (value, product). value is what `evaluate` returns; product has one
entry per symbol: shape (n,), or (n, N) for N points.

>>> equation(["x*y", "x"]).vjp([1.0, 2.0], [3.0, 4.0])
(array([12.,  3.]), array([6., 3.]))
)~";

// The example by hand: at x = 1, y = 2 the gradient of x**2*y is (2xy, x**2) = (4, 1) and the
// Hessian is [[2y, 2x], [2x, 0]] = [[4, 2], [2, 0]]. Multiplying by the direction (1, 0) picks out
// its first column, (4, 2).
constexpr char const* hvp_doc = R"~(Hessian-vector product of a one-output equation: its Hessian times `direction`.

The second argument, `point`, is where to evaluate, in any form `evaluate`
takes: n values in the order of `symbols`, a dict of symbol values, or an
(n, N) array of N points. The first, `direction`, takes the same form: one
component per symbol, for as many points.

Returns (value, gradient, product). value is what `evaluate` returns (a
float at one point, shape (N,) for N points); gradient and product have one
entry per symbol: shape (n,), or (n, N) for N points.

>>> equation("x**2*y").hvp([1.0, 0.0], [1.0, 2.0])
(2.0, array([4., 1.]), array([4., 2.]))
)~";

// In the example each column is a point, so the array holds (1, 3) and (2, 4), whose products are
// 3 and 8. Zeroing column 1 changes the second point alone, hence 3 and 0 after the next run.
constexpr char const* buffer_doc = R"~(An evaluation bound once to arrays and run again by calling it.

`x` holds the points: a C-contiguous float64 array of shape (n,), or (n, N)
for N points. The returned Call reads this very array at every run, so
refilling it in place (it is also Call.x) evaluates at the new points. An
array NumPy would have to convert first (a list, another dtype, Fortran order,
a strided view) is refused: the call would read a copy the refills never
reach. Convert it once with numpy.ascontiguousarray(x, dtype=float).

`want` says which results the call fills: Call.value, Call.jacobian (the
gradient for Want.GRADIENT), Call.hessian, Call.product. `v` is the
direction for Want.JVP and Want.HVP (shaped like `x`) or the weights for
Want.VJP ((m,) or (m, N)), bound the same way and refilled through Call.v.
Each run writes into the same result arrays.

>>> points = np.array([[1.0, 2.0], [3.0, 4.0]])
>>> call = equation("x*y").buffer(points, Want.VALUE)
>>> call(); call.value
array([3., 8.])
>>> points[:, 1] = 0.0; call(); call.value
array([3., 0.])
)~";

constexpr char const* equation_doc = R"~(Outputs of a model as functions of its symbols, with their derivatives.

Made by equation() (from source text, a list of texts or a model callable),
load() or from_bytes(). Every evaluating method takes the point first: n
values in the order of `symbols`, a dict (or any mapping by name: a pandas
Series, a DataFrame whose rows are points) of symbol values, or an (n, N)
array of N points. Results for N points gain a trailing axis of length N.

>>> f = equation(["x*y", "x + y"])
>>> f.symbols, f.outputs
(['x', 'y'], 2)
>>> f([2.0, 3.0])
array([6., 5.])
)~";

// The same text documents both `__call__` and `evaluate`, which are bound to one function. In the
// batch example the rows are the symbols: x is (1, 2) and y is (3, 4), so the two results are 1*3
// and 2*4.
constexpr char const* evaluate_doc = R"~(The outputs at the point `x`.

`x` is n values in the order of `symbols`, a dict (or mapping) of symbol
values, or an (n, N) array of N points. Returns a float for one output at
one point, else an array of shape (m,) for m outputs, (N,) for one output at
N points, or (m, N).

>>> equation("x*y").evaluate({"x": 2.0, "y": 3.0})
6.0
>>> equation("x*y").evaluate([[1.0, 2.0], [3.0, 4.0]])
array([3., 8.])
)~";

// Rows are outputs and columns are symbols. At x = 2, y = 3 the row of x*y is (y, x) = (3, 2) and
// the row of x is (1, 0).
constexpr char const* jacobian_doc = R"~(The outputs and their first derivatives at the point `x`.

`x` is the point, in any form `evaluate` takes. Returns (value, jacobian):
value is what `evaluate` returns; jacobian has shape (m, n) for m outputs and
n symbols, (n,) for one output, and a trailing axis of N for N points.

>>> equation(["x*y", "x"]).jacobian([2.0, 3.0])
(array([6., 2.]), array([[3., 2.],
       [1., 0.]]))
)~";

// This has a program kind of its own, Want::Gradient, instead of calling `jacobian` and dropping
// the values. In the example the derivatives of x*y at (2, 3) are y = 3 and x = 2.
constexpr char const* gradient_doc = R"~(The first derivatives of the outputs at the point `x`, without the values.

`x` is the point, in any form `evaluate` takes. Returns the array `jacobian`
returns: shape (n,) for one output, (m, n) for m outputs, with a trailing
axis of N for N points.

>>> equation("x*y").gradient([2.0, 3.0])
array([3., 2.])
)~";

// The limit to one point for several outputs is enforced in hessian_of_several, which raises
// wrong_column_count for a larger batch.
constexpr char const* hessian_doc = R"~(The outputs, first and second derivatives at the point `x`.

`x` is the point, in any form `evaluate` takes. Returns (value, gradient,
hessian) with hessian of shape (n, n) for one output or (m, n, n) for m
outputs; a trailing axis of N for N points (several outputs take one point
at a time).

>>> equation("x**2*y").hessian([1.0, 2.0])
(2.0, array([4., 1.]), array([[4., 2.],
       [2., 0.]]))
)~";

// The name in the example comes from model_name, which reads `__name__` from the equation object,
// so the output is labelled "area" and not f0. The last line gives False because the derivative
// nodes, and with them the ∂ labels, are left out.
constexpr char const* to_dot_doc = R"~(Graphviz DOT text of the graph that computes the Jacobian.

Nodes are labelled "id: operation". Results stand out as double octagons
with what they are on a second line: the outputs f0, f1, ... and the
Jacobian entries ∂f0/∂x, ∂f1/∂y, ... An equation of one output made from a
named model (a def, not a lambda) calls that output by the model's
__name__. With `derivatives=False` the model alone is drawn, without
derivative nodes; with `all`, nodes that no output needs are drawn too,
dashed.

>>> def area():
...     return var("w") * var("h")
>>> text = equation(area).to_dot()
>>> "∂area/∂w" in text, "∂area/∂w" in equation(area).to_dot(derivatives=False)
(True, False)
)~";

// The example counts x, sin(x) and the product. x is used twice but is a single node, so the total
// is 3 and not 4.
constexpr char const* nodes_doc = R"~(The number of nodes of the program that computes `want` (a Want).

>>> equation("sin(x)*x").nodes(Want.VALUE)
3
)~";

constexpr char const* save_doc = R"~(Writes this equation, with any compiled kernels, to the graph file `path`.

load(path) reads it back; refusals are Error with an archive_* code.

>>> import os, tempfile
>>> path = os.path.join(tempfile.mkdtemp(), "f.vek")
>>> equation("x*y").save(path)
>>> load(path)([2.0, 3.0])
6.0
)~";

// The number 14 in the example is the position of archive_mismatch among the codes, which
// register_errors binds by counting up from 0. Inserting a code before it changes this expected
// output.
constexpr char const* verify_doc = R"~(Checks that the graph file `path` is sound and holds this very equation.

Returns None, or raises Error: archive_io, bad_archive or archive_corrupt
for a file that cannot be read, archive_mismatch for another equation.

>>> import os, tempfile
>>> path = os.path.join(tempfile.mkdtemp(), "f.vek")
>>> f = equation("x*y")
>>> f.save(path)
>>> f.verify(path)
>>> try:
...     equation("x + y").verify(path)
... except Error as e:
...     e.code
<errc.archive_mismatch: 14>
)~";

// Called without an argument, as in the example, it asks about the Jacobian's kernel, because the
// binding's default is jacobian_want.
constexpr char const* wait_for_kernel_doc = R"~(Waits until the kernel for `want` (a Want) is compiled; True if it is used.

With Backend.INTERPRET there is no kernel and the result is False.

>>> equation("x*y").wait_for_kernel()
False
)~";

// A model's name labels the lone output of its equation in drawings; a
// lambda's "<lambda>", which is no identifier, names nothing.
std::optional<std::string> model_name(pb::handle self) {
    // An equation object without the attribute is an ordinary case and not an error: the drawing
    // is simply given no name.
    if (!pb::hasattr(self, "__name__")) return std::nullopt;
    pb::object name = self.attr("__name__");
    // The type test has to come first, since `isidentifier` is a method of str and looking it up
    // on another object would raise. "area" passes, while "<lambda>" fails because of its angle
    // brackets.
    if (!pb::isinstance<pb::str>(name) || !name.attr("isidentifier")().cast<bool>()) return std::nullopt;
    return name.cast<std::string>();
}

}  // namespace

// Needs register_enums to have run on the module before it: converting a Want to a Python object,
// as the next statement does, requires the Python enum to exist.
void register_equation(pb::module_& m) {
    using rt::Want;
    // Converted once and shared as the default `want` of buffer, nodes and wait_for_kernel, so
    // that the three agree on what is meant when none is given.
    pb::object jacobian_want = pb::cast(Want::Jacobian);
    // dynamic_attr gives each instance a `__dict__`, so attributes such as the `__name__` that
    // model_name looks for can be set on it. `out` is keyword-only in the evaluating methods and
    // defaults to None, which asks for fresh arrays. `symbols` builds a new list at each read, so
    // a caller who edits it leaves symbol_tuple as it was. `_options` returns a reference into the
    // equation, not a separate record; its C++ object is owned by the equation, the case the
    // caster lets through without a holder.
    pb::class_<PyEquation>(m, "Equation", equation_doc, pb::dynamic_attr())
        .def("__repr__",
             [](PyEquation const& e) {
                 auto n = e.eq.outputs.size();
                 // Two outputs over x and y print as "<vek.Equation (x, y) -> 2 outputs>"; the "s"
                 // is dropped for exactly one.
                 return fmt::format("<vek.Equation ({}) -> {} output{}>", fmt::join(e.eq.symbol_names, ", "), n,
                                    n == 1 ? "" : "s");
             })
        .def("__call__", &evaluate, pb::arg("x"), pb::kw_only(), pb::arg("out") = pb::none(), evaluate_doc)
        .def("evaluate", &evaluate, pb::arg("x"), pb::kw_only(), pb::arg("out") = pb::none(), evaluate_doc)
        .def("jacobian", &jacobian, pb::arg("x"), pb::kw_only(), pb::arg("out") = pb::none(), jacobian_doc)
        .def("gradient", &gradient, pb::arg("x"), pb::kw_only(), pb::arg("out") = pb::none(), gradient_doc)
        .def("hessian", &hessian, pb::arg("x"), pb::kw_only(), pb::arg("out") = pb::none(), hessian_doc)
        .def("jvp", &jvp, pb::arg("direction"), pb::arg("point"), pb::pos_only(), pb::kw_only(),
             pb::arg("out") = pb::none(), jvp_doc)
        .def("vjp", &vjp, pb::arg("weights"), pb::arg("point"), pb::pos_only(), pb::kw_only(),
             pb::arg("out") = pb::none(), vjp_doc)
        .def("hvp", &hvp, pb::arg("direction"), pb::arg("point"), pb::pos_only(), pb::kw_only(),
             pb::arg("out") = pb::none(), hvp_doc)
        .def(
            "buffer",
            [](pb::object self, pb::handle x, Want want, pb::handle v) {
                // `self` arrives as a Python object and not as PyEquation&, because the call must
                // hold a counted reference: the equation then lives as long as any call bound to
                // it. The unique_ptr passes ownership of the new call to Python.
                return std::make_unique<PyCall>(std::move(self), want, x, v);
            },
            pb::arg("x"), pb::arg("want") = jacobian_want, pb::kw_only(), pb::arg("v") = pb::none(), buffer_doc)
        .def(
            "to_dot",
            [](pb::object self, bool all, bool derivatives) {
                // Both views of the same object are needed here: the C++ equation for the graph,
                // and the Python object for the `__name__` attribute, which PyEquation does not
                // store.
                return to_dot(self.cast<PyEquation&>(), all, derivatives, model_name(self));
            },
            pb::arg("all") = false, pb::kw_only(), pb::arg("derivatives") = true, to_dot_doc)
        .def("nodes", &nodes, pb::arg("want") = jacobian_want, nodes_doc)
        .def("save", &save, pb::arg("path"), save_doc)
        .def("to_bytes", &to_bytes,
             "The graph-file bytes of this equation, built in memory (what save writes); from_bytes reads them.")
        .def("__reduce__", &reduce_equation, "Pickles the equation as its graph-file bytes (to_bytes).")
        .def("verify", &verify, pb::arg("path"), verify_doc)
        .def_property_readonly(
            "loaded", [](PyEquation const& e) { return e.eq.loaded; },
            "Whether the equation was read from a graph file (load, from_bytes, a cache hit).")
        .def_property_readonly(
            "symbols", [](PyEquation const& e) { return pb::list(e.symbol_tuple); },
            "The symbol names in point order: row i of a point array is symbols[i].\n\n"
            ">>> equation(\"y*x\").symbols\n['x', 'y']")
        .def_property_readonly(
            "arity", [](PyEquation const& e) { return e.eq.arena->names.size(); },
            "n, the number of symbols: the length of a point.")
        .def_property_readonly(
            "outputs", [](PyEquation const& e) { return e.eq.outputs.size(); },
            "m, the number of outputs: the length of a value and of vjp weights.")
        .def_property_readonly("uses_kernel", &uses_kernel,
                               "Whether the Jacobian is computed by a compiled kernel now (False while it compiles\n"
                               "and with Backend.INTERPRET, when the interpreter computes it).")
        .def_property_readonly("device_status", &device_status,
                               "The OpenCL device's state: None in a build without one; Error(no_device) for an\n"
                               "equation set to Backend.DEVICE.")
        .def_property_readonly(
            "hessian_colors", [](PyEquation& e) { return rt::hessian_colors(e.eq); },
            "How many Hessian-vector products the sparse Hessian takes (at most n).")
        .def("wait_for_kernel", &wait_for_kernel, pb::arg("want") = jacobian_want, wait_for_kernel_doc)
        .def_property(
            "_options", [](PyEquation& e) -> jit::Options& { return e.eq.options; }, &assign_options,
            "The back-end and code-generation options; assigning a changed record recompiles.");
}

}  // namespace vek::py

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

PyEquation wrap_equation(rt::Equation eq, bool remember) {
    PyEquation result;
    result.symbol_keys.reserve(eq.symbol_names.size());
    for (auto const& name : eq.symbol_names) {
        PyObject* key = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr);
        if (!key) throw pb::error_already_set();
        PyUnicode_InternInPlace(&key);
        result.symbol_keys.push_back(pb::reinterpret_steal<pb::object>(key));
    }
    result.symbol_tuple = pb::tuple(pb::cast(result.symbol_keys));
    result.eq = std::move(eq);
    result.slots.assigned = result.eq.options;
    result.cache = rt::Caching(remember);
    return result;
}

namespace {

// The products take the direction (or weights) first and the point second,
// unlike every other method, whose first argument is the point. They take
// both by position only, so that no keyword can put one in the other's place.
constexpr char const* jvp_doc = R"(Jacobian-vector product: each output's derivative along `direction`.

The second argument, `point`, is where to evaluate, in any form `evaluate`
takes: n values in the order of `symbols`, a dict of symbol values, or an
(n, N) array of N points. The first, `direction`, takes the same form: one
component per symbol, for as many points.

Returns (value, product). value is what `evaluate` returns; product has
shape (m,) for m outputs or (m, N) for N points, without the outputs axis
for one output (so a 0-d array at one point).

>>> equation("x**2*y").jvp([1.0, 0.0], [1.0, 2.0])
(2.0, array(4.))
)";

constexpr char const* vjp_doc = R"(Vector-Jacobian product: the gradient of the outputs summed with `weights`.

The second argument, `point`, is where to evaluate, in any form `evaluate`
takes: n values in the order of `symbols`, a dict of symbol values, or an
(n, N) array of N points. The first, `weights`, holds one weight per output:
m values, or an (m, N) array for N points.

Returns (value, product). value is what `evaluate` returns; product has one
entry per symbol: shape (n,), or (n, N) for N points.

>>> equation(["x*y", "x"]).vjp([1.0, 2.0], [3.0, 4.0])
(array([12.,  3.]), array([6., 3.]))
)";

constexpr char const* hvp_doc = R"(Hessian-vector product of a one-output equation: its Hessian times `direction`.

The second argument, `point`, is where to evaluate, in any form `evaluate`
takes: n values in the order of `symbols`, a dict of symbol values, or an
(n, N) array of N points. The first, `direction`, takes the same form: one
component per symbol, for as many points.

Returns (value, gradient, product). value is what `evaluate` returns (a
float at one point, shape (N,) for N points); gradient and product have one
entry per symbol: shape (n,), or (n, N) for N points.

>>> equation("x**2*y").hvp([1.0, 0.0], [1.0, 2.0])
(2.0, array([4., 1.]), array([4., 2.]))
)";

constexpr char const* buffer_doc = R"(An evaluation bound once to arrays and run again by calling it.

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
)";

}  // namespace

void register_equation(pb::module_& m) {
    using rt::Want;
    pb::object jacobian_want = pb::cast(Want::Jacobian);
    pb::class_<PyEquation>(m, "Equation", pb::dynamic_attr())
        .def("__repr__",
             [](PyEquation const& e) {
                 auto n = e.eq.outputs.size();
                 return fmt::format("<vek.Equation ({}) -> {} output{}>", fmt::join(e.eq.symbol_names, ", "), n,
                                    n == 1 ? "" : "s");
             })
        .def("__call__", &evaluate, pb::arg("x"))
        .def("evaluate", &evaluate, pb::arg("x"))
        .def("jacobian", &jacobian, pb::arg("x"))
        .def("gradient", &gradient, pb::arg("x"))
        .def("hessian", &hessian, pb::arg("x"))
        .def("jvp", &jvp, pb::arg("direction"), pb::arg("point"), pb::pos_only(), jvp_doc)
        .def("vjp", &vjp, pb::arg("weights"), pb::arg("point"), pb::pos_only(), vjp_doc)
        .def("hvp", &hvp, pb::arg("direction"), pb::arg("point"), pb::pos_only(), hvp_doc)
        .def(
            "buffer",
            [](pb::object self, pb::handle x, Want want, pb::handle v) {
                return std::make_unique<PyCall>(std::move(self), want, x, v);
            },
            pb::arg("x"), pb::arg("want") = jacobian_want, pb::kw_only(), pb::arg("v") = pb::none(), buffer_doc)
        .def("to_dot", &to_dot, pb::arg("all") = false)
        .def("nodes", &nodes, pb::arg("want") = jacobian_want)
        .def("save", &save, pb::arg("path"))
        .def("to_bytes", &to_bytes,
             "The graph-file bytes of this equation, built in memory (what save writes); from_bytes reads them.")
        .def("__reduce__", &reduce_equation)
        .def("verify", &verify, pb::arg("path"))
        .def_property_readonly("loaded", [](PyEquation const& e) { return e.eq.loaded; })
        .def_property_readonly("symbols", [](PyEquation const& e) { return pb::list(e.symbol_tuple); })
        .def_property_readonly("arity", [](PyEquation const& e) { return e.eq.arena->names.size(); })
        .def_property_readonly("outputs", [](PyEquation const& e) { return e.eq.outputs.size(); })
        .def_property_readonly("uses_kernel", &uses_kernel)
        .def_property_readonly("device_status", &device_status)
        .def_property_readonly("hessian_colors", [](PyEquation& e) { return rt::hessian_colors(e.eq); })
        .def("wait_for_kernel", &wait_for_kernel, pb::arg("want") = jacobian_want)
        .def_property(
            "_options", [](PyEquation& e) -> jit::Options& { return e.eq.options; }, &assign_options);
}

}  // namespace vek::py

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
        .def("jvp", &jvp, pb::arg("x"), pb::arg("v"))
        .def("vjp", &vjp, pb::arg("x"), pb::arg("w"))
        .def("hvp", &hvp, pb::arg("x"), pb::arg("v"))
        .def(
            "buffer",
            [](pb::object self, pb::handle x, Want want, pb::handle v) {
                return std::make_unique<PyCall>(std::move(self), want, x, v);
            },
            pb::arg("x"), pb::arg("want") = jacobian_want, pb::kw_only(), pb::arg("v") = pb::none())
        .def("to_dot", &to_dot, pb::arg("all") = false)
        .def("nodes", &nodes, pb::arg("want") = jacobian_want)
        .def("save", &save, pb::arg("path"))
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

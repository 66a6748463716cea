// The `Expression` type, its operators, the per-operation module functions
// and `select`.

#include <pybind11/operators.h>

#include "front/expression.hpp"
#include "py/registration.hpp"

namespace pb = pybind11;

namespace vek::py {
namespace {

using rt::Op;
using Self = PyExpression const&;

// Registers one operator with its two overloads: another Expression first,
// then a float. As an operator it answers NotImplemented to anything else.
template <class F>
void def_operator(pb::class_<PyExpression>& cls, char const* name, F f) {
    cls.def(name, [f](Self a, Self b) { return f(a, b); }, pb::is_operator());
    cls.def(name, [f](Self a, double b) { return f(a, PyExpression::literal(b)); }, pb::is_operator());
}

}  // namespace

void register_expression(pb::module_& m) {
    pb::class_<PyExpression> cls(m, "Expression");
    cls.def(pb::init([](double value) { return PyExpression::literal(value); }), pb::arg("value"));
    cls.def("__reduce__", [](Self) -> pb::object {
        throw pb::type_error(
            "cannot pickle an Expression: it lives in its equation's arena; pickle the Equation made from it "
            "(or its source text) instead");
    });
    cls.def("__repr__", [](Self e) {
        auto text = repr(e);
        PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
        if (!s) throw pb::error_already_set();
        return pb::reinterpret_steal<pb::str>(s);
    });
    def_operator(cls, "__add__", [](Self a, Self b) { return binary(Op::add, a, b); });
    def_operator(cls, "__radd__", [](Self a, Self b) { return binary(Op::add, b, a); });
    def_operator(cls, "__sub__", [](Self a, Self b) { return subtract(a, b); });
    def_operator(cls, "__rsub__", [](Self a, Self b) { return subtract(b, a); });
    def_operator(cls, "__mul__", [](Self a, Self b) { return binary(Op::mul, a, b); });
    def_operator(cls, "__rmul__", [](Self a, Self b) { return binary(Op::mul, b, a); });
    def_operator(cls, "__truediv__", [](Self a, Self b) { return binary(Op::div, a, b); });
    def_operator(cls, "__rtruediv__", [](Self a, Self b) { return binary(Op::div, b, a); });
    def_operator(cls, "__pow__", [](Self a, Self b) { return binary(Op::pow, a, b); });
    def_operator(cls, "__rpow__", [](Self a, Self b) { return binary(Op::pow, b, a); });
    def_operator(cls, "__lt__", [](Self a, Self b) { return binary(Op::lt, a, b); });
    def_operator(cls, "__le__", [](Self a, Self b) { return binary(Op::le, a, b); });
    def_operator(cls, "__gt__", [](Self a, Self b) { return binary(Op::lt, b, a); });
    def_operator(cls, "__ge__", [](Self a, Self b) { return binary(Op::le, b, a); });
    def_operator(cls, "__eq__", [](Self a, Self b) { return equal(a, b); });
    def_operator(cls, "__ne__", [](Self a, Self b) { return not_equal(a, b); });
    cls.def("__neg__", [](Self a) { return unary(Op::neg, a); }, pb::is_operator());
    cls.def("__abs__", [](Self a) { return unary(Op::abs, a); }, pb::is_operator());
    cls.def("__bool__", [](Self) -> bool {
        throw pb::type_error("the truth value of an Expression is ambiguous; use select(cond, if_true, if_false)");
    });

    pb::implicitly_convertible<double, PyExpression>();
}

void register_functions(pb::module_& m) {
    for (unsigned code = 0; code < rt::op_count; ++code) {
        auto op = static_cast<Op>(code);
        char const* name = rt::info(op).name.data();
        if (rt::arity(op) == 1) {
            m.def(name, [op](Self x) { return unary(op, x); }, pb::arg("x"));
        } else if (rt::arity(op) == 2 && op != Op::lt && op != Op::le) {
            m.def(name, [op](Self x, Self y) { return binary(op, x, y); }, pb::arg("x"), pb::arg("y"));
        }
    }
    m.def("select", &select, pb::arg("cond"), pb::arg("if_true"), pb::arg("if_false"));
}

}  // namespace vek::py

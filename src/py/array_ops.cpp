// Whole-array operations on NumPy object arrays of Expressions and numbers:
// one call per array operation, the loop over elements here. vek.numpy
// arranges shapes, axes and broadcasting and hands over flat arrays.

#include <fmt/format.h>
#include <pybind11/numpy.h>

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "front/expression.hpp"
#include "py/registration.hpp"

namespace pb = pybind11;

namespace vek::py {
namespace {

using rt::Op;

Op op_named(std::string_view name) {
    for (unsigned code = 0; code < rt::op_count; ++code)
        if (rt::op_table[code].name == name && rt::arity(Op(code)) > 0) return Op(code);
    throw pb::value_error(fmt::format("no operation named '{}'", name));
}

// The per-element conversions skip pybind11's type lookup (a hash of the
// type's name on every call), which would otherwise cost more than the
// operation itself: the type and its record are looked up once.
PyTypeObject* expression_type() {
    static PyTypeObject* const type = reinterpret_cast<PyTypeObject*>(pb::type::of<PyExpression>().ptr());
    return type;
}

pb::detail::type_info const* expression_record() {
    static pb::detail::type_info const* const record = pb::detail::get_type_info(typeid(PyExpression));
    return record;
}

/// An element as an expression: an Expression, or a number as a literal.
PyExpression element(PyObject* item) {
    if (Py_TYPE(item) == expression_type()) {
        auto* self = reinterpret_cast<pb::detail::instance*>(item);
        auto held = self->get_value_and_holder();
        // An instance made by __new__ alone has no object: the caster refuses it below.
        if (!self->owned || held.holder_constructed()) return *held.value_ptr<PyExpression>();
    }
    pb::handle h(item);
    if (pb::isinstance<PyExpression>(h)) return h.cast<PyExpression const&>();
    if (PyFloat_Check(item)) return PyExpression::literal(PyFloat_AS_DOUBLE(item));
    if (PyNumber_Check(item) && !PyComplex_Check(item) && !pb::isinstance<pb::str>(h)) {
        double v = PyFloat_AsDouble(item);
        if (v == -1.0 && PyErr_Occurred()) throw pb::error_already_set();
        return PyExpression::literal(v);
    }
    throw pb::type_error(
        fmt::format("expected an Expression or a real number, got {}", Py_TYPE(item)->tp_name));
}

/// A new Python Expression that owns `e`.
PyObject* new_expression(PyExpression e) {
    auto* owned = new PyExpression(std::move(e));
    pb::handle made = pb::detail::type_caster_generic::cast(owned, pb::return_value_policy::take_ownership,
                                                            {}, expression_record(), nullptr, nullptr);
    if (!made) {
        delete owned;
        throw pb::error_already_set();
    }
    return made.ptr();
}

/// A flat object array to read element by element, or one value for every element.
class Operand {
public:
    explicit Operand(pb::object const& x) {
        if (pb::isinstance<pb::array>(x)) {
            array_ = x.cast<pb::array>();
            if (array_.dtype().kind() != 'O' || array_.ndim() != 1 || !(array_.flags() & pb::array::c_style))
                throw pb::type_error("expected a flat, contiguous object array");
            items_ = static_cast<PyObject* const*>(array_.data());
            size_ = static_cast<std::size_t>(array_.size());
        } else {
            scalar_ = element(x.ptr());
        }
    }
    std::optional<std::size_t> size() const { return items_ ? std::optional(size_) : std::nullopt; }
    PyExpression at(std::size_t i) const {
        return items_ ? element(items_[i] ? items_[i] : Py_None) : *scalar_;
    }

private:
    pb::array array_;
    PyObject* const* items_ = nullptr;
    std::size_t size_ = 0;
    std::optional<PyExpression> scalar_;
};

/// A new object array of n entries, all None.
pb::array object_array(std::size_t n) {
    using namespace pybind11::literals;
    return pb::module_::import("numpy").attr("empty")(n, "dtype"_a = "object");
}

/// Stores `e` at position i of a new object array (which may hold None or NULL there).
void put(pb::array& out, std::size_t i, PyExpression e) {
    auto** items = static_cast<PyObject**>(out.mutable_data());
    PyObject* old = items[i];
    items[i] = new_expression(std::move(e));
    Py_XDECREF(old);
}

PyExpression apply(Op op, PyExpression const& a, PyExpression const* b, PyExpression const* c) {
    switch (rt::arity(op)) {
        case 1: return unary(op, a);
        case 2: return binary(op, a, *b);
        default: return select(a, *b, *c);
    }
}

pb::array apply_elementwise(std::string_view name, pb::object const& x, pb::object const& y,
                            pb::object const& z) {
    Op op = op_named(name);
    unsigned n_operands = rt::arity(op);
    std::array<pb::object const*, 3> given{&x, &y, &z};
    std::vector<Operand> operands;
    std::optional<std::size_t> size;
    for (unsigned k = 0; k < n_operands; ++k) {
        if (given[k]->is_none()) throw pb::type_error(fmt::format("{} takes {} operands", name, n_operands));
        operands.emplace_back(*given[k]);
        auto n = operands.back().size();
        if (n && size && *n != *size) throw pb::value_error("operand arrays differ in length");
        if (n) size = n;
    }
    std::size_t count = size.value_or(1);
    pb::array out = object_array(count);
    for (std::size_t i = 0; i < count; ++i) {
        PyExpression a = operands[0].at(i);
        std::optional<PyExpression> b, c;
        if (n_operands > 1) b = operands[1].at(i);
        if (n_operands > 2) c = operands[2].at(i);
        put(out, i, apply(op, a, b ? &*b : nullptr, c ? &*c : nullptr));
    }
    return out;
}

// Rows of `length` elements folded left to right with a two-operand
// operation, as NumPy reduces object arrays: ((a0 op a1) op a2) ...; with
// `accumulate`, every partial result.
pb::array fold(std::string_view name, pb::array const& a, std::size_t length, bool accumulate) {
    Op op = op_named(name);
    if (rt::arity(op) != 2) throw pb::value_error(fmt::format("{} is not a two-operand operation", name));
    Operand items(a);
    std::size_t total = items.size().value_or(0);
    if (length == 0 || total % length != 0) throw pb::value_error("the array does not divide into rows");
    std::size_t rows = total / length;
    pb::array out = object_array(accumulate ? total : rows);
    for (std::size_t r = 0; r < rows; ++r) {
        PyExpression acc = items.at(r * length);
        if (accumulate) put(out, r * length, acc);
        for (std::size_t j = 1; j < length; ++j) {
            acc = binary(op, acc, items.at(r * length + j));
            if (accumulate) put(out, r * length + j, acc);
        }
        if (!accumulate) put(out, r, std::move(acc));
    }
    return out;
}

// The m x n product of an m x k and a k x n matrix, both row-major: each
// entry a[i,0]*b[0,j] + a[i,1]*b[1,j] + ..., summed left to right as
// NumPy's object dot does.
pb::array matmul(pb::array const& a, pb::array const& b, std::size_t m, std::size_t k, std::size_t n) {
    Operand left(a), right(b);
    if (left.size().value_or(0) != m * k || right.size().value_or(0) != k * n)
        throw pb::value_error("matrix sizes do not match their arrays");
    pb::array out = object_array(m * n);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            PyExpression acc = PyExpression::literal(0.0);
            for (std::size_t t = 0; t < k; ++t) {
                PyExpression term = binary(Op::mul, left.at(i * k + t), right.at(t * n + j));
                acc = t == 0 ? std::move(term) : binary(Op::add, acc, term);
            }
            put(out, i * n + j, std::move(acc));
        }
    return out;
}

}  // namespace

void register_array_ops(pb::module_& m) {
    m.def("_array_apply", &apply_elementwise, pb::arg("op"), pb::arg("x"), pb::arg("y") = pb::none(),
          pb::arg("z") = pb::none(),
          "The operation named `op` (a module function's name, or \"lt\", \"le\", \"select\") on each "
          "position of flat object arrays; a non-array operand serves every position.");
    m.def("_array_fold", &fold, pb::arg("op"), pb::arg("a"), pb::arg("length"), pb::arg("accumulate") = false,
          "Each row of `length` elements of a flat object array folded left to right with `op` "
          "(accumulate: every partial result).");
    m.def("_array_matmul", &matmul, pb::arg("a"), pb::arg("b"), pb::arg("m"), pb::arg("k"), pb::arg("n"),
          "The product of an m x k and a k x n matrix given as flat row-major object arrays.");
}

}  // namespace vek::py

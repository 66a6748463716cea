// Whole-array operations for vek.numpy, whose arrays of expressions are
// int64 arrays of node ids of one arena: one call per array operation, the
// loop over elements here, no Python object per element. vek.numpy
// arranges shapes, axes and broadcasting and hands over flat arrays; the
// conversions between object arrays of Expressions and node ids are here too.

#include <fmt/format.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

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

/// A new flat NumPy array of n entries of `dtype`.
pb::array new_array(std::size_t n, char const* dtype) {
    using namespace pybind11::literals;
    return pb::module_::import("numpy").attr("empty")(n, "dtype"_a = dtype);
}

/// The arena of an Expression that names a node: arrays of node ids carry
/// one as the handle of their arena.
PyExpression const& checked_owner(PyExpression const& owner) {
    if (!owner.expr.arena || !owner.owner)
        throw pb::value_error("node ids need an Expression of their arena");
    return owner;
}

/// One operand of an operation on node ids: a flat int64 array of node ids,
/// a flat float64 array of numbers, or one Expression or number for every
/// position. Numbers become constant nodes.
class Nodes {
public:
    Nodes(pb::object const& x, rt::Arena& arena) : arena_(arena) {
        if (pb::isinstance<pb::array>(x)) {
            array_ = x.cast<pb::array>();
            if (array_.ndim() != 1 || !(array_.flags() & pb::array::c_style))
                throw pb::type_error("expected a flat, contiguous array");
            char kind = array_.dtype().kind();
            size_ = static_cast<std::size_t>(array_.size());
            if (kind == 'i' && array_.itemsize() == 8)
                ids_ = static_cast<std::int64_t const*>(array_.data());
            else if (kind == 'f' && array_.itemsize() == 8)
                values_ = static_cast<double const*>(array_.data());
            else
                throw pb::type_error("expected node ids (int64) or numbers (float64)");
            return;
        }
        PyExpression e = element(x.ptr());
        if (e.expr.failed) throw pb::value_error("an Expression that carries an error cannot be in an array");
        if (e.expr.arena && e.expr.arena != &arena)
            throw pb::value_error("an Expression of another equation");
        scalar_ = e.expr.arena ? e.expr.node : rt::no_node;
        scalar_value_ = e.expr.value;
    }
    std::optional<std::size_t> size() const { return ids_ || values_ ? std::optional(size_) : std::nullopt; }
    std::uint32_t at(std::size_t i) {
        if (ids_) {
            std::int64_t id = ids_[i];
            if (id < 0 || static_cast<std::uint64_t>(id) >= arena_.size())
                throw pb::index_error("node id out of range");
            return static_cast<std::uint32_t>(id);
        }
        if (values_) return arena_.constant_node(values_[i]);
        if (scalar_ == rt::no_node) scalar_ = arena_.constant_node(scalar_value_);
        return scalar_;
    }

private:
    rt::Arena& arena_;
    pb::array array_;
    std::int64_t const* ids_ = nullptr;
    double const* values_ = nullptr;
    std::size_t size_ = 0;
    std::uint32_t scalar_ = rt::no_node;
    double scalar_value_ = 0.0;
};

std::int64_t* ids_of(pb::array& out) { return static_cast<std::int64_t*>(out.mutable_data()); }

// The operation on each position. Constants are made in the order the
// Expression operations make them: the operands in order, select's from
// the last.
pb::array apply_nodes(std::string_view name, PyExpression const& owner, pb::object const& x,
                      pb::object const& y, pb::object const& z) {
    Op op = op_named(name);
    rt::Arena& arena = *checked_owner(owner).expr.arena;
    unsigned n_operands = rt::arity(op);
    std::array<pb::object const*, 3> given{&x, &y, &z};
    std::vector<Nodes> operands;
    std::optional<std::size_t> size;
    for (unsigned k = 0; k < n_operands; ++k) {
        if (given[k]->is_none()) throw pb::type_error(fmt::format("{} takes {} operands", name, n_operands));
        operands.emplace_back(*given[k], arena);
        auto n = operands.back().size();
        if (n && size && *n != *size) throw pb::value_error("operand arrays differ in length");
        if (n) size = n;
    }
    std::size_t count = size.value_or(1);
    pb::array out = new_array(count, "int64");
    std::int64_t* ids = ids_of(out);
    for (std::size_t i = 0; i < count; ++i) {
        switch (n_operands) {
            case 1: ids[i] = arena.apply(op, operands[0].at(i)); break;
            case 2: {
                std::uint32_t a = operands[0].at(i);
                ids[i] = arena.apply(op, a, operands[1].at(i));
                break;
            }
            default: {
                std::uint32_t f = operands[2].at(i);
                std::uint32_t t = operands[1].at(i);
                ids[i] = arena.apply(op, operands[0].at(i), t, f);
            }
        }
    }
    return out;
}

// Rows of `length` node ids folded left to right with a two-operand
// operation, as NumPy reduces object arrays: ((a0 op a1) op a2) ...; with
// `accumulate`, every partial result.
pb::array fold_nodes(std::string_view name, PyExpression const& owner, pb::array const& a, std::size_t length,
                     bool accumulate) {
    Op op = op_named(name);
    if (rt::arity(op) != 2) throw pb::value_error(fmt::format("{} is not a two-operand operation", name));
    rt::Arena& arena = *checked_owner(owner).expr.arena;
    Nodes items(a, arena);
    std::size_t total = items.size().value_or(0);
    if (length == 0 || total % length != 0) throw pb::value_error("the array does not divide into rows");
    std::size_t rows = total / length;
    pb::array out = new_array(accumulate ? total : rows, "int64");
    std::int64_t* ids = ids_of(out);
    for (std::size_t r = 0; r < rows; ++r) {
        std::uint32_t acc = items.at(r * length);
        if (accumulate) ids[r * length] = acc;
        for (std::size_t j = 1; j < length; ++j) {
            acc = arena.apply(op, acc, items.at(r * length + j));
            if (accumulate) ids[r * length + j] = acc;
        }
        if (!accumulate) ids[r] = acc;
    }
    return out;
}

// The m x n product of an m x k and a k x n matrix, both row-major: each
// entry a[i,0]*b[0,j] + a[i,1]*b[1,j] + ..., summed left to right as
// NumPy's object dot does.
pb::array matmul_nodes(PyExpression const& owner, pb::array const& a, pb::array const& b, std::size_t m,
                       std::size_t k, std::size_t n) {
    rt::Arena& arena = *checked_owner(owner).expr.arena;
    Nodes left(a, arena), right(b, arena);
    if (left.size().value_or(0) != m * k || right.size().value_or(0) != k * n || k == 0)
        throw pb::value_error("matrix sizes do not match their arrays");
    pb::array out = new_array(m * n, "int64");
    std::int64_t* ids = ids_of(out);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            std::uint32_t acc = rt::no_node;
            for (std::size_t t = 0; t < k; ++t) {
                std::uint32_t x = left.at(i * k + t);
                std::uint32_t term = arena.apply(Op::mul, x, right.at(t * n + j));
                acc = t == 0 ? term : arena.apply(Op::add, acc, term);
            }
            ids[i * n + j] = acc;
        }
    return out;
}

// Node ids of a flat object array of Expressions and numbers, in the arena
// of `owner` or, without one, of its first Expression that has an arena:
// (that Expression, the ids); when there is none, (None, the numbers).
pb::tuple node_ids(pb::array const& items, std::optional<PyExpression> owner) {
    if (items.dtype().kind() != 'O' || items.ndim() != 1 || !(items.flags() & pb::array::c_style))
        throw pb::type_error("expected a flat, contiguous object array");
    auto const* objects = static_cast<PyObject* const*>(items.data());
    std::size_t n = static_cast<std::size_t>(items.size());
    std::vector<PyExpression> values;
    values.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        values.push_back(element(objects[i] ? objects[i] : Py_None));
        if (!owner && values.back().expr.arena && values.back().owner) owner = values.back();
    }
    if (!owner) {
        pb::array numbers = new_array(n, "float64");
        auto* out = static_cast<double*>(numbers.mutable_data());
        for (std::size_t i = 0; i < n; ++i) {
            if (values[i].expr.failed)
                throw pb::value_error("an Expression that carries an error cannot be in an array");
            out[i] = values[i].expr.value;
        }
        return pb::make_tuple(pb::none(), numbers);
    }
    rt::Arena& arena = *checked_owner(*owner).expr.arena;
    pb::array out = new_array(n, "int64");
    std::int64_t* ids = ids_of(out);
    for (std::size_t i = 0; i < n; ++i) {
        rt::Expr const& e = values[i].expr;
        if (e.failed) throw pb::value_error("an Expression that carries an error cannot be in an array");
        if (e.arena && e.arena != &arena) throw pb::value_error("an Expression of another equation");
        ids[i] = e.arena ? e.node : arena.constant_node(e.value);
    }
    return pb::make_tuple(*owner, out);
}

/// The Expression of one node of `owner`'s arena.
PyExpression node_expression(PyExpression const& owner, std::int64_t id) {
    rt::Arena& arena = *checked_owner(owner).expr.arena;
    if (id < 0 || static_cast<std::uint64_t>(id) >= arena.size())
        throw pb::index_error("node id out of range");
    return {rt::Expr::of(arena, static_cast<std::uint32_t>(id)), owner.owner};
}

/// A flat object array of the Expressions of node ids.
pb::array node_expressions(PyExpression const& owner, pb::array const& ids) {
    rt::Arena& arena = *checked_owner(owner).expr.arena;
    Nodes nodes(ids, arena);
    std::size_t n = nodes.size().value_or(0);
    pb::array out = new_array(n, "object");
    auto** items = static_cast<PyObject**>(out.mutable_data());
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* old = items[i];
        items[i] = new_expression({rt::Expr::of(arena, nodes.at(i)), owner.owner});
        Py_XDECREF(old);
    }
    return out;
}

// `count` symbols named `prefix` and a zero-padded index (as vek.symbols
// names them) in the thread's current arena: (the first, their node ids).
pb::tuple symbol_nodes(std::string const& prefix, std::size_t count) {
    std::size_t width = count > 1 ? std::to_string(count - 1).size() : 1;
    pb::array out = new_array(count, "int64");
    std::int64_t* ids = ids_of(out);
    std::optional<PyExpression> first;
    std::string name;
    for (std::size_t i = 0; i < count; ++i) {
        name = fmt::format("{}{:0{}}", prefix, i, width);
        PyExpression e = var(name);
        if (e.expr.failed) throw pb::value_error("a new symbol in an equation that is already made");
        ids[i] = e.expr.node;
        if (!first) first = std::move(e);
    }
    if (!first) return pb::make_tuple(pb::none(), out);
    return pb::make_tuple(*first, out);
}

}  // namespace

void register_array_ops(pb::module_& m) {
    // Arrays of expressions in vek.numpy are arrays of node ids of one
    // arena, with an Expression of that arena as their handle (`owner`).
    m.def(
        "_nodes_apply", &apply_nodes, pb::arg("op"), pb::arg("owner"), pb::arg("x"),
        pb::arg("y") = pb::none(), pb::arg("z") = pb::none(),
        "The operation named `op` (a module function's name, or \"lt\", \"le\", \"select\") at each position "
        "of flat node-id (int64) or number (float64) arrays; an Expression or number serves every position. "
        "Returns node ids.");
    m.def("_nodes_fold", &fold_nodes, pb::arg("op"), pb::arg("owner"), pb::arg("ids"), pb::arg("length"),
          pb::arg("accumulate") = false,
          "Each row of `length` node ids folded left to right with `op` (accumulate: every partial result).");
    m.def("_nodes_matmul", &matmul_nodes, pb::arg("owner"), pb::arg("a"), pb::arg("b"), pb::arg("m"),
          pb::arg("k"), pb::arg("n"),
          "The product of an m x k and a k x n matrix given as flat row-major node ids or numbers.");
    m.def("_node_ids", &node_ids, pb::arg("items"), pb::arg("owner") = pb::none(),
          "(owner, node ids) of a flat object array of Expressions and numbers; (None, float64 numbers) "
          "when no Expression names a node.");
    m.def("_symbol_nodes", &symbol_nodes, pb::arg("prefix"), pb::arg("count"),
          "(the first symbol, node ids) of `count` symbols named as vek.symbols names them.");
    m.def("_node_expression", &node_expression, pb::arg("owner"), pb::arg("id"),
          "The Expression of a node id.");
    m.def("_node_expressions", &node_expressions, pb::arg("owner"), pb::arg("ids"),
          "A flat object array of the Expressions of node ids.");
}

}  // namespace vek::py

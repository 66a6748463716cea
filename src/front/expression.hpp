#pragma once
// What a Python `Expression` holds: an expression value and a shared
// reference that keeps its arena alive (empty for a bare literal). The
// operations build new values and never change their operands.

#include <span>
#include <string>
#include <string_view>

#include "core/expr.hpp"

namespace vek::py {

struct PyExpression {
    rt::Expr expr;
    rt::ArenaPtr owner;

    static PyExpression literal(double value) { return {rt::Expr::literal(value), nullptr}; }
};

PyExpression unary(rt::Op op, PyExpression const& x);
PyExpression binary(rt::Op op, PyExpression const& x, PyExpression const& y);
PyExpression select(PyExpression const& c, PyExpression const& t, PyExpression const& f);

/// The operators that have no operation of their own, built from those that do.
PyExpression subtract(PyExpression const& a, PyExpression const& b);
PyExpression equal(PyExpression const& a, PyExpression const& b);
PyExpression not_equal(PyExpression const& a, PyExpression const& b);

/// Names a symbol in the thread's current arena (PyError(no_arena) without one).
PyExpression var(std::string_view name);

/// "Expression(x)", "Expression(2.5)" or "Expression(+ #4)"; UTF-8 bytes as stored.
std::string repr(PyExpression const& e);

}  // namespace vek::py

/*
 * Pairs each value computed by the `rt` operations with the arena reference that keeps its nodes
 * alive. Subtraction and the equality tests are composed from the basic operations, so they carry
 * an owner by the same path. `repr` reads the arena back to describe only the top node.
 */
#include "front/expression.hpp"

#include <fmt/format.h>

#include "core/number_text.hpp"

namespace vek::py {
namespace {

// A result keeps the first arena reference among its operands, in formula order.
rt::ArenaPtr const& first_owner(std::initializer_list<PyExpression const*> operands) {
    // Bare literals have no owner and are passed over: in `2 + x` the result takes the reference
    // of `x`. With literals only, the shared empty one is returned.
    for (auto const* e : operands)
        if (e->owner) return e->owner;
    static rt::ArenaPtr const none;
    return none;
}

}  // namespace

PyExpression unary(rt::Op op, PyExpression const& x) { return {rt::unary(op, x.expr), x.owner}; }

PyExpression binary(rt::Op op, PyExpression const& x, PyExpression const& y) {
    return {rt::binary(op, x.expr, y.expr), first_owner({&x, &y})};
}

PyExpression select(PyExpression const& c, PyExpression const& t, PyExpression const& f) {
    return {rt::ternary(rt::Op::select, c.expr, t.expr, f.expr), first_owner({&c, &t, &f})};
}

PyExpression subtract(PyExpression const& a, PyExpression const& b) {
    // `source_text` recognises this add-of-neg shape and writes it back as `a - b`; keep the two
    // in step.
    return binary(rt::Op::add, a, unary(rt::Op::neg, b));
}

PyExpression equal(PyExpression const& a, PyExpression const& b) {
    // Equal means `a <= b` and `b <= a`, joined by a product: 2 and 2 give 1 * 1 = 1, 2 and 3 give
    // 1 * 0 = 0.
    auto ab = binary(rt::Op::le, a, b);
    auto ba = binary(rt::Op::le, b, a);
    return binary(rt::Op::mul, ab, ba);
}

PyExpression not_equal(PyExpression const& a, PyExpression const& b) {
    auto one = PyExpression::literal(1.0);
    return binary(rt::Op::add, one, unary(rt::Op::neg, equal(a, b)));
}

PyExpression var(std::string_view name) {
    auto expr = rt::name_symbol(name);
    return {expr, rt::current_arena()};
}

std::string repr(PyExpression const& e) {
    // Without an arena there is no node to look up, so the value itself is printed.
    if (!e.owner || !e.expr.arena) return fmt::format("Expression({})", shortest_text(e.expr.value));
    rt::Arena const& arena = *e.expr.arena;
    rt::ArenaNode const& node = arena[e.expr.node];
    switch (node.op) {
        case rt::Op::constant: return fmt::format("Expression({})", shortest_text(node.value));
        case rt::Op::var: return fmt::format("Expression({})", arena.names[node.slot]);
        default: return fmt::format("Expression({} #{})", rt::info(node.op).display, e.expr.node);
    }
}

}  // namespace vek::py

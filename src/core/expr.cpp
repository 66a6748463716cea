/*
 * Builds expressions from operands that may be arena nodes, bare literals or deferred failures.
 * Each operation first passes on a failed operand, then computes directly when no operand has an
 * arena, and otherwise adds to the operands' common arena, where literals become constants. Names
 * enter through the thread's current arena, which a scope object swaps in and out.
 */
#include "core/expr.hpp"

#include <initializer_list>

#include <fmt/format.h>

#include "core/py_error.hpp"

namespace vek::rt {
namespace {

std::uint32_t node_in(Arena& arena, Expr const& x) {
    return x.arena ? x.node : arena.constant_node(x.value);
}

// A node id means something only in its own arena: combining two arenas
// would build nodes whose operands name unrelated nodes, so it is refused.
void require_one_arena(std::initializer_list<Expr const*> operands) {
    Arena const* seen = nullptr;
    for (Expr const* e : operands) {
        if (!e->arena) continue;
        if (seen && e->arena != seen) py::raise(errc::no_graph);
        seen = e->arena;
    }
}

}  // namespace

Expr unary(Op op, Expr const& x) {
    // Failure is tested before the arena, since a failed value also has a null arena and would
    // otherwise be folded as the literal 0.0.
    if (x.failed) return Expr::failure(x.code);
    if (!x.arena) return Expr::literal(apply_unary(op, x.value));
    return Expr::of(*x.arena, x.arena->apply(op, x.node));
}

Expr binary(Op op, Expr const& x, Expr const& y) {
    if (x.failed) return Expr::failure(x.code);
    if (y.failed) return Expr::failure(y.code);
    if (!x.arena && !y.arena) return Expr::literal(apply_binary(op, x.value, y.value));
    require_one_arena({&x, &y});
    Arena& arena = x.arena ? *x.arena : *y.arena;
    std::uint32_t a = node_in(arena, x);
    std::uint32_t b = node_in(arena, y);
    return Expr::of(arena, arena.apply(op, a, b));
}

Expr ternary(Op op, Expr const& c, Expr const& t, Expr const& f) {
    for (Expr const* e : {&c, &t, &f})
        if (e->failed) return Expr::failure(e->code);
    if (!c.arena && !t.arena && !f.arena) return Expr::literal(select_value(c.value, t.value, f.value));
    require_one_arena({&c, &t, &f});
    Arena& arena = c.arena ? *c.arena : t.arena ? *t.arena : *f.arena;
    // Literal operands become constants in the order f, t, c.
    std::uint32_t fn = node_in(arena, f);
    std::uint32_t tn = node_in(arena, t);
    std::uint32_t cn = node_in(arena, c);
    return Expr::of(arena, arena.apply(op, cn, tn, fn));
}

ArenaPtr& current_arena() {
    thread_local ArenaPtr arena;
    return arena;
}

// The old pointer moves into saved_ before the body overwrites it, so nested scopes must end in
// reverse order, on the thread that opened them.
ArenaScope::ArenaScope(ArenaPtr arena) : saved_(std::move(current_arena())) {
    current_arena() = std::move(arena);
}

ArenaScope::~ArenaScope() { current_arena() = std::move(saved_); }

Expr name_symbol(std::string_view name) {
    ArenaPtr const& arena = current_arena();
    if (!arena) py::raise(errc::no_arena, fmt::format("var({:?}) is called outside a model", name));
    std::uint32_t id = arena->symbol(name);
    // A sealed arena refuses only a new name, and does so as a value that travels on through later
    // operations, not as an exception.
    if (id == no_node) return Expr::failure(errc::sealed_arena);
    return Expr::of(*arena, id);
}

}  // namespace vek::rt

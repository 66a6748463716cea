#pragma once
// The value form of an expression: a node of an arena, a bare literal that
// belongs to no arena yet, or a deferred error that travels like a NaN until
// the expression becomes an output.

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/arena.hpp"
#include "core/errc.hpp"

namespace vek::rt {

struct Expr {
    Arena* arena = nullptr;          ///< null for a bare literal and a failed value
    std::uint32_t node = no_node;
    double value = 0.0;              ///< the literal's number when arena is null
    errc code = errc::short_point;   ///< the deferred error when failed
    bool failed = false;

    static Expr literal(double v) { return Expr{nullptr, no_node, v}; }
    static Expr of(Arena& arena, std::uint32_t node) { return Expr{&arena, node}; }
    static Expr failure(errc code) { return Expr{nullptr, no_node, 0.0, code, true}; }
};

Expr unary(Op op, Expr const& x);
Expr binary(Op op, Expr const& x, Expr const& y);
Expr ternary(Op op, Expr const& c, Expr const& t, Expr const& f);

/// The thread's current arena; empty unless a front end installed one.
ArenaPtr& current_arena();

/// Installs an arena as the thread's current one and restores the previous
/// one when it goes, also by exception. Scopes nest.
class ArenaScope {
public:
    explicit ArenaScope(ArenaPtr arena);
    ~ArenaScope();
    ArenaScope(ArenaScope const&) = delete;
    ArenaScope& operator=(ArenaScope const&) = delete;

private:
    ArenaPtr saved_;
};

/// Names a symbol in the current arena: PyError(no_arena) when there is none,
/// the failed value `sealed_arena` for a new name in a sealed arena.
Expr name_symbol(std::string_view name);

}  // namespace vek::rt

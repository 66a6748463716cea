#include "graph/derivatives.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "core/py_error.hpp"
#include "core/vector_maths.hpp"
#include "graph/hessian.hpp"
#include "graph/sparse_hessian.hpp"

namespace vek::rt {
namespace {

// Shorthands for the simplifying constructors. Each rule binds intermediate
// results to locals before combining them: argument evaluation order is
// unspecified, and node ids must not depend on the compiler.
Expr lit(double v) { return Expr::literal(v); }
Expr call(Op op, Expr const& x) { return unary(op, x); }
Expr neg(Expr const& x) { return unary(Op::neg, x); }
Expr add(Expr const& x, Expr const& y) { return binary(Op::add, x, y); }
Expr sub(Expr const& x, Expr const& y) { return add(x, neg(y)); }
Expr mul(Expr const& x, Expr const& y) { return binary(Op::mul, x, y); }
Expr div(Expr const& x, Expr const& y) { return binary(Op::div, x, y); }
Expr le(Expr const& x, Expr const& y) { return binary(Op::le, x, y); }
Expr select(Expr const& c, Expr const& t, Expr const& f) { return ternary(Op::select, c, t, f); }

// (1 - x)(1 + x), the radicand of asin and acos; 1 - x² would lose digits near |x| = 1.
Expr one_minus_square(Expr const& x) {
    Expr below = sub(lit(1.0), x);
    Expr above = add(lit(1.0), x);
    return mul(below, above);
}

// d(y)/dx for the one-operand operations whose contribution is w times it;
// y is the node itself.
Expr unary_derivative(Op op, Expr const& x, Expr const& y) {
    switch (op) {
        case Op::sin: return call(Op::cos, x);
        case Op::cos: return neg(call(Op::sin, x));
        case Op::exp: return y;
        case Op::tan: return add(lit(1.0), mul(y, y));
        case Op::log: return div(lit(1.0), x);
        case Op::log10: return div(lit(1.0), mul(x, lit(2.302585092994046)));  // ln 10
        case Op::sqrt: return div(lit(1.0), mul(lit(2.0), y));
        case Op::cbrt: return div(lit(1.0), mul(mul(lit(3.0), y), y));
        case Op::asin: return div(lit(1.0), call(Op::sqrt, one_minus_square(x)));
        case Op::acos: return div(lit(-1.0), call(Op::sqrt, one_minus_square(x)));
        case Op::atan: return div(lit(1.0), add(lit(1.0), mul(x, x)));
        case Op::sinh: return call(Op::cosh, x);
        case Op::cosh: return call(Op::sinh, x);
        case Op::tanh: return sub(lit(1.0), mul(y, y));
        case Op::asinh: return div(lit(1.0), call(Op::sqrt, add(mul(x, x), lit(1.0))));
        case Op::acosh: {
            Expr below = call(Op::sqrt, sub(x, lit(1.0)));
            Expr above = call(Op::sqrt, add(x, lit(1.0)));
            return div(lit(1.0), mul(below, above));
        }
        case Op::atanh: return div(lit(1.0), one_minus_square(x));
        case Op::erf: return mul(lit(1.1283791670955126), call(Op::exp, neg(mul(x, x))));  // 2/sqrt(pi)
        default: assert(false && "not a one-operand operation with a derivative factor"); return lit(NAN);
    }
}

std::optional<Expr> unary_contribution(Op op, Expr const& w, Expr const& x, Expr const& y) {
    switch (op) {
        case Op::neg: return neg(w);
        case Op::abs: return mul(w, call(Op::sign, x));
        case Op::sign: return std::nullopt;
        default: return mul(w, unary_derivative(op, x, y));
    }
}

// 1 when v is +0 or -0, else 0: x <= 0 and 0 <= x is the only equality test
// the operation set allows.
Expr is_zero_test(Expr const& v) {
    Expr not_above = le(v, lit(0.0));
    Expr not_below = le(lit(0.0), v);
    return mul(not_above, not_below);
}

// pow is differentiated to 0 where the limits disagree with the formulas:
// with respect to the base where base and exponent are both 0, with respect
// to the exponent where the base is 0 and the power is 0. `p` is the node.
void pow_contributions(Expr const& w, Expr const& a, Expr const& b, Expr const& p, OperandMask wanted,
                       Contributions& to) {
    if (wanted[0]) {
        Expr base_zero = is_zero_test(a);
        Expr both_zero = mul(base_zero, is_zero_test(b));
        Expr scale = mul(w, b);
        Expr lowered = binary(Op::pow, a, add(b, lit(-1.0)));
        to[0] = select(both_zero, lit(0.0), mul(scale, lowered));
    }
    if (wanted[1]) {
        Expr base_zero = is_zero_test(a);
        Expr power_zero = mul(base_zero, is_zero_test(p));
        Expr scale = mul(w, p);
        to[1] = select(power_zero, lit(0.0), mul(scale, call(Op::log, a)));
    }
}

// Half and half at a tie: (1 + s) / 2 and (1 - s) / 2 with s = sign(a - b).
void max_min_contributions(Op op, Expr const& w, Expr const& a, Expr const& b, OperandMask wanted,
                           Contributions& to) {
    Expr s = call(Op::sign, sub(a, b));
    auto share = [&](bool toward_larger) {
        Expr sum = toward_larger ? add(lit(1.0), s) : add(lit(1.0), neg(s));
        return mul(w, div(sum, lit(2.0)));
    };
    if (wanted[0]) to[0] = share(op == Op::max);
    if (wanted[1]) to[1] = share(op != Op::max);
}

void binary_contributions(Op op, Expr const& w, Expr const& a, Expr const& b, Expr const& node, OperandMask wanted,
                          Contributions& to) {
    switch (op) {
        case Op::add:
            if (wanted[0]) to[0] = w;
            if (wanted[1]) to[1] = w;
            return;
        case Op::mul:
            if (wanted[0]) to[0] = mul(w, b);
            if (wanted[1]) to[1] = mul(a, w);
            return;
        case Op::div:  // divides twice instead of squaring b, so nothing overflows early
            if (wanted[0]) to[0] = div(w, b);
            if (wanted[1]) {
                Expr minus_w = neg(w);
                Expr quotient = div(a, b);
                to[1] = div(mul(minus_w, quotient), b);
            }
            return;
        case Op::pow: pow_contributions(w, a, b, node, wanted, to); return;
        case Op::atan2: {  // atan2(a, b): r = hypot(b, a), again dividing twice
            Expr r = binary(Op::hypot, b, a);
            if (wanted[0]) to[0] = div(mul(w, div(b, r)), r);
            if (wanted[1]) {
                Expr minus_w = neg(w);
                Expr quotient = div(a, r);
                to[1] = div(mul(minus_w, quotient), r);
            }
            return;
        }
        case Op::hypot:  // the node is hypot(a, b)
            if (wanted[0]) to[0] = mul(w, div(a, node));
            if (wanted[1]) to[1] = mul(w, div(b, node));
            return;
        case Op::max:
        case Op::min: max_min_contributions(op, w, a, b, wanted, to); return;
        default: return;  // lt and le are piecewise constant
    }
}

bool is_zero_node(Arena const& arena, std::uint32_t id) {
    return arena[id].op == Op::constant && arena[id].value == 0.0;
}

std::uint32_t as_node(Arena& arena, Expr const& e) {
    assert(!e.failed && "derivative construction never carries a deferred error");
    return e.arena ? e.node : arena.constant_node(e.value);
}

Expr operand(Arena& arena, std::uint32_t id) { return id == no_node ? lit(0.0) : Expr::of(arena, id); }

Contributions node_partials(Arena& arena, std::uint32_t id, ArenaNode const& node, Expr const& w,
                            OperandMask wanted) {
    return partials(node.op, w, operand(arena, node.a), operand(arena, node.b), Expr::of(arena, id), wanted);
}

// Constants and seeds depend on no symbol, so their adjoints are never read.
OperandMask operands_with_symbols(Arena const& arena, ArenaNode const& node) {
    OperandMask mask;
    std::uint32_t const ids[3] = {node.a, node.b, node.c};
    for (unsigned k = 0; k < arity(node.op); ++k) {
        Op op = arena[ids[k]].op;
        mask[k] = op != Op::constant && op != Op::seed;
    }
    return mask;
}

void accumulate(Arena& arena, std::uint32_t& adjoint, Expr const& contribution) {
    if (is_zero(contribution)) return;
    std::uint32_t c = as_node(arena, contribution);
    adjoint = adjoint == no_node ? c : arena.apply(Op::add, adjoint, c);
}

// Adds what node id's adjoint contributes to the adjoints of its operands.
// A reverse sweep calls it for every node in decreasing id order, so each
// adjoint is complete before it is propagated.
void propagate(Arena& arena, std::uint32_t id, std::vector<std::uint32_t>& adjoint) {
    std::uint32_t w = adjoint[id];
    if (w == no_node || is_zero_node(arena, w)) return;
    ArenaNode const node = arena[id];  // a copy: appending may move the node table
    if (arity(node.op) == 0) return;
    Contributions to = node_partials(arena, id, node, Expr::of(arena, w), operands_with_symbols(arena, node));
    std::uint32_t const ids[3] = {node.a, node.b, node.c};
    for (unsigned k = 0; k < 3; ++k)
        if (to[k]) accumulate(arena, adjoint[ids[k]], *to[k]);
}

// Reverse sweeps of many outputs, one after another. Each visits only the
// nodes its output reaches, in decreasing id order as `gradient` does (the
// others never receive an adjoint, so the same nodes are built in the same
// order), and leaves the buffers as it found them: n outputs of one symbol
// each cost n small sweeps, not n sweeps of the whole arena.
class ConeSweeps {
public:
    /// The structurally non-zero first derivatives of `output`: (symbol, node)
    /// by ascending symbol. Seals the arena.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> const& partials_of(Arena& arena, std::uint32_t output) {
        arena.sealed = true;
        std::uint32_t const count = arena.size();
        if (adjoint_.size() < count) {
            adjoint_.resize(count, no_node);
            reached_.resize(count, false);
        }
        collect_cone(arena, output);
        adjoint_[output] = arena.constant_node(1.0);
        for (auto id : cone_) propagate(arena, id, adjoint_);
        found_.clear();
        for (auto id : cone_) {
            if (arena[id].op == Op::var && adjoint_[id] != no_node && !is_zero_node(arena, adjoint_[id]))
                found_.emplace_back(arena[id].slot, adjoint_[id]);
            adjoint_[id] = no_node;
            reached_[id] = false;
        }
        std::sort(found_.begin(), found_.end());
        return found_;
    }

private:
    // The nodes `output` reaches, highest id first.
    void collect_cone(Arena const& arena, std::uint32_t output) {
        cone_.assign(1, output);
        reached_[output] = true;
        for (std::size_t next = 0; next < cone_.size(); ++next) {
            ArenaNode const& node = arena[cone_[next]];
            std::uint32_t const ids[3] = {node.a, node.b, node.c};
            for (unsigned k = 0; k < arity(node.op); ++k)
                if (!reached_[ids[k]]) {
                    reached_[ids[k]] = true;
                    cone_.push_back(ids[k]);
                }
        }
        std::sort(cone_.begin(), cone_.end(), std::greater<>());
    }

    std::vector<std::uint32_t> adjoint_;  ///< no_node between sweeps
    std::vector<bool> reached_;           ///< false between sweeps
    std::vector<std::uint32_t> cone_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> found_;
};

// Tangent of one reachable node from the tangents of its operands.
std::uint32_t tangent_of(Arena& arena, std::uint32_t id, ArenaNode const& node, std::vector<std::uint32_t> const& t,
                         std::span<std::uint32_t const> seeds, std::uint32_t zero) {
    switch (node.op) {
        case Op::var: return seeds[node.slot];
        case Op::constant:
        case Op::seed: return zero;
        case Op::select: {
            Expr picked = select(Expr::of(arena, node.a), Expr::of(arena, t[node.b]), Expr::of(arena, t[node.c]));
            return as_node(arena, picked);
        }
        default: break;
    }
    std::uint32_t const ids[3] = {node.a, node.b, node.c};
    OperandMask moving;  // operands whose tangent is not zero
    for (unsigned k = 0; k < arity(node.op); ++k) moving[k] = !is_zero_node(arena, t[ids[k]]);
    if (moving.none()) return zero;
    Contributions d = node_partials(arena, id, node, lit(1.0), moving);
    std::optional<Expr> sum;
    for (unsigned k = 0; k < arity(node.op); ++k) {
        if (!d[k]) continue;
        Expr term = mul(*d[k], Expr::of(arena, t[ids[k]]));
        sum = sum ? add(*sum, term) : term;
    }
    return sum ? as_node(arena, *sum) : zero;
}

HvpParts const& hvp_parts(Equation& eq) {
    if (!eq.hvp_parts) {
        if (eq.outputs.size() != 1) py::raise(errc::not_univariate, several_outputs_note(eq.outputs.size()));
        Arena& arena = *eq.arena;
        GradientList g = gradient(arena, eq.outputs[0]);
        std::uint32_t directional = as_node(arena, weighted_sum(arena, g.by_symbol));
        GradientList h = gradient(arena, directional);
        eq.hvp_parts = HvpParts{g.output, std::move(g.by_symbol), std::move(h.by_symbol)};
    }
    return *eq.hvp_parts;
}

ProductParts const& vjp_parts(Equation& eq) {
    if (!eq.vjp_parts) {
        Arena& arena = *eq.arena;
        std::uint32_t weighted = as_node(arena, weighted_sum(arena, eq.outputs));
        eq.vjp_parts = ProductParts{eq.outputs, gradient(arena, weighted).by_symbol};
    }
    return *eq.vjp_parts;
}

ProductParts const& jvp_parts(Equation& eq) {
    if (!eq.jvp_parts) eq.jvp_parts = ProductParts{eq.outputs, tangents(*eq.arena, eq.outputs)};
    return *eq.jvp_parts;
}

void attach_jacobian(JacobianPattern const& jp, LowerExtras& extras) {
    extras.jacobian_rows = jp.pattern.rowptr;
    extras.jacobian_cols = jp.pattern.col;
    extras.dense_columns = jp.pattern.columns;
}

}  // namespace

std::string several_outputs_note(std::size_t outputs) {
    return fmt::format("this equation has {} outputs; Hessian-vector products need exactly one output", outputs);
}

Contributions partials(Op op, Expr const& w, Expr const& x, Expr const& y, Expr const& node, OperandMask wanted) {
    Contributions to;
    switch (arity(op)) {
        case 1:
            if (wanted[0]) to[0] = unary_contribution(op, w, x, node);
            break;
        case 2: binary_contributions(op, w, x, y, node, wanted, to); break;
        case 3:  // select(x, t, f): the condition gets nothing
            if (wanted[1]) to[1] = select(x, w, lit(0.0));
            if (wanted[2]) to[2] = select(x, lit(0.0), w);
            break;
        default: break;  // constant, var and seed have no operands
    }
    return to;
}

bool is_zero(Expr const& e) {
    if (e.failed) return false;
    return e.arena ? is_zero_node(*e.arena, e.node) : e.value == 0.0;
}

GradientList gradient(Arena& arena, std::uint32_t output) {
    arena.sealed = true;
    std::uint32_t const count = arena.size();
    std::vector<std::uint32_t> adjoint(count, no_node);
    adjoint[output] = arena.constant_node(1.0);
    // Operands have smaller ids than their users, so each adjoint is complete
    // before it is propagated; nodes appended here have ids >= count and are
    // never visited.
    for (std::uint32_t id = count; id-- > 0;) propagate(arena, id, adjoint);

    GradientList result{output, std::vector<std::uint32_t>(arena.names.size(), no_node)};
    for (std::uint32_t id = 0; id < count; ++id)
        if (arena[id].op == Op::var) result.by_symbol[arena[id].slot] = adjoint[id];
    for (auto& entry : result.by_symbol)
        if (entry == no_node) entry = arena.constant_node(0.0);
    return result;
}

std::uint32_t seed_node(Arena& arena, std::uint32_t slot) {
    return arena.intern(ArenaNode{Op::seed, no_node, no_node, no_node, 0.0, slot});
}

Expr weighted_sum(Arena& arena, std::span<std::uint32_t const> list) {
    arena.sealed = true;
    Expr sum = lit(0.0);
    for (std::uint32_t i = 0; i < list.size(); ++i) {
        Expr term = mul(Expr::of(arena, seed_node(arena, i)), Expr::of(arena, list[i]));
        sum = add(sum, term);
    }
    return sum;
}

std::vector<std::uint32_t> tangents(Arena& arena, std::span<std::uint32_t const> outputs) {
    std::vector<std::uint32_t> seeds(arena.names.size());
    for (std::uint32_t k = 0; k < seeds.size(); ++k) seeds[k] = seed_node(arena, k);
    arena.sealed = true;
    std::uint32_t const count = arena.size();
    boost::dynamic_bitset<> reached = reachable_nodes(arena, outputs);
    std::uint32_t const zero = arena.constant_node(0.0);

    std::vector<std::uint32_t> t(count, no_node);
    for (auto id = reached.find_first(); id != boost::dynamic_bitset<>::npos; id = reached.find_next(id)) {
        ArenaNode const node = arena[static_cast<std::uint32_t>(id)];
        t[id] = tangent_of(arena, static_cast<std::uint32_t>(id), node, t, seeds, zero);
    }
    std::vector<std::uint32_t> result;
    result.reserve(outputs.size());
    for (auto out : outputs) result.push_back(t[out]);
    return result;
}

JacobianPattern const& jacobian_pattern(Equation& eq) {
    if (eq.jacobian_pattern) return *eq.jacobian_pattern;
    Arena& arena = *eq.arena;
    JacobianPattern jp;
    jp.value = eq.outputs;
    jp.pattern.columns = arena.names.size();
    jp.zero = arena.constant_node(0.0);
    // Only structural zeros are left out: a NaN constant is an entry.
    ConeSweeps sweeps;
    for (auto out : eq.outputs) {
        for (auto [j, node] : sweeps.partials_of(arena, out)) {
            jp.partial.push_back(node);
            jp.pattern.col.push_back(j);
        }
        jp.pattern.rowptr.push_back(jp.partial.size());
    }
    eq.jacobian_pattern = std::move(jp);
    return *eq.jacobian_pattern;
}

WantBlocks want_blocks(Equation& eq, Want want) {
    WantBlocks blocks;
    if (want != Want::Gradient) blocks.block0 = eq.outputs;
    std::uint64_t const symbols = eq.arena->names.size();
    switch (want) {
        case Want::Value: break;
        case Want::Jacobian:
        case Want::Gradient: {
            JacobianPattern const& jp = jacobian_pattern(eq);
            blocks.block1 = jp.partial;
            attach_jacobian(jp, blocks.extras);
            break;
        }
        case Want::Hessian: {
            JacobianPattern const& jp = jacobian_pattern(eq);
            blocks.block1 = jp.partial;
            attach_jacobian(jp, blocks.extras);
            std::vector<HessianPlan> const& plans = hessian_plans(eq);
            if (!plans.empty()) {
                blocks.block2 = plans[0].compressed;
                blocks.extras.hessian_color = plans[0].coloring.color;
                blocks.extras.hessian_scatter = plans[0].coloring.scatter;
                blocks.extras.hessian_cell = plans[0].coloring.cell;
            }
            break;
        }
        case Want::SparseHessian: {
            JacobianPattern const& jp = jacobian_pattern(eq);
            blocks.block1 = jp.partial;
            attach_jacobian(jp, blocks.extras);
            blocks.block2 = sparse_hessian_plan(eq).entries;
            break;
        }
        case Want::Hvp: {
            HvpParts const& parts = hvp_parts(eq);
            JacobianPattern const& jp = jacobian_pattern(eq);
            blocks.block1 = jp.partial;
            blocks.block2 = parts.product;
            attach_jacobian(jp, blocks.extras);
            blocks.extras.direction_columns = symbols;
            break;
        }
        case Want::Vjp:
            blocks.block1 = vjp_parts(eq).product;
            blocks.extras.direction_columns = eq.outputs.size();
            break;
        case Want::Jvp:
            blocks.block1 = jvp_parts(eq).product;
            blocks.extras.direction_columns = symbols;
            break;
    }
    return blocks;
}

Program build_program(Equation& eq, Want want) {
    WantBlocks blocks = want_blocks(eq, want);
    Program program = lower(*eq.arena, blocks.block0, blocks.block1, blocks.block2, std::move(blocks.extras),
                            eq.options.codegen.contract);
    // Without AVX2 and FMA the vector functions cannot run; libm serves.
    program.vector_maths = eq.options.codegen.veclib == jit::VecLib::SLEEF && vector_maths_width() > 0;
    return program;
}

}  // namespace vek::rt

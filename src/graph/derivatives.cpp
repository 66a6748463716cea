#include "graph/derivatives.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <bit>
#include <unordered_map>

#include <boost/container/small_vector.hpp>

#include <fmt/format.h>

#include "graph/hessian.hpp"

namespace vek::rt {
namespace {

// Shorthands for the simplifying constructors. Each rule binds intermediate
// results to locals before combining them: argument evaluation order is
// unspecified, and node ids must not depend on the compiler.
Expr lit(double v) { return Expr::literal(v); }
Expr call(Op op, Expr const& x) { return unary(op, x); }
Expr add(Expr const& x, Expr const& y) { return binary(Op::add, x, y); }

// Under LeanForms, derivative products are built in a normal form that costs
// fewer steps and rounds (nearly) the same: a negation is moved out of a product, -(a b) = (-a) b,
// where an enclosing sum absorbs it into a fused multiply-subtract (or a
// second negation cancels it), and into a constant factor, -(c z) = (-c) z;
// constant factors meet, c (d z) = (c d) z, when one of them is a power of
// two and neither is below 1 in magnitude, so that the product is only
// rescaled; a power of two k moves into such a factor inside a product,
// k ((c z) b) = ((k c) z) b. Each identity is exact in binary floating point
// except that a rescaled product rounds once, not twice, when its inner
// product is subnormal, and that (k c) z may overflow where c z does not.
// Sums of three or more terms may group other nodes, so an entry can move in
// its last bits. Outside LeanForms every rule builds exactly its table form.

// The number a literal or a constant node holds.
std::optional<double> constant_of(Expr const& e) {
    if (e.failed) return std::nullopt;
    if (!e.arena) return e.value;
    ArenaNode const& node = (*e.arena)[e.node];
    if (node.op != Op::constant) return std::nullopt;
    return node.value;
}

// A product node with a constant factor: (c, the other factor).
std::optional<std::pair<double, Expr>> scaled(Expr const& e) {
    if (e.failed || !e.arena) return std::nullopt;
    ArenaNode const& node = (*e.arena)[e.node];
    if (node.op != Op::mul) return std::nullopt;
    Expr a = Expr::of(*e.arena, node.a), b = Expr::of(*e.arena, node.b);
    if (auto c = constant_of(a)) return std::pair{*c, b};
    if (auto c = constant_of(b)) return std::pair{*c, a};
    return std::nullopt;
}

// The two factors of a product node.
std::optional<std::pair<Expr, Expr>> product_factors(Expr const& e) {
    if (e.failed || !e.arena) return std::nullopt;
    ArenaNode const& node = (*e.arena)[e.node];
    if (node.op != Op::mul) return std::nullopt;
    return std::pair{Expr::of(*e.arena, node.a), Expr::of(*e.arena, node.b)};
}

// The operand of a negation node.
std::optional<Expr> negated(Expr const& e) {
    if (e.failed || !e.arena) return std::nullopt;
    ArenaNode const& node = (*e.arena)[e.node];
    if (node.op != Op::neg) return std::nullopt;
    return Expr::of(*e.arena, node.a);
}

bool power_of_two(double c) {
    int exponent = 0;
    return std::isfinite(c) && std::fabs(std::frexp(c, &exponent)) == 0.5;
}

// The single factor c d replacing c (d z), when that only rescales.
std::optional<double> joined_factor(double c, double d) {
    if (!(std::fabs(c) >= 1.0 && std::fabs(d) >= 1.0) || !(power_of_two(c) || power_of_two(d))) return std::nullopt;
    double const cd = c * d;
    if (!std::isfinite(cd)) return std::nullopt;
    return cd;
}

// Set while a LeanForms lives on this thread.
thread_local bool lean_forms = false;

Expr neg(Expr const& x) {
    if (!lean_forms) return unary(Op::neg, x);
    if (auto s = scaled(x)) return binary(Op::mul, lit(-s->first), s->second);
    return unary(Op::neg, x);
}

Expr mul(Expr const& x, Expr const& y) {
    if (!lean_forms) return binary(Op::mul, x, y);
    if (auto a = negated(x)) {
        Expr product = mul(*a, y);
        return neg(product);
    }
    if (auto b = negated(y)) {
        Expr product = mul(x, *b);
        return neg(product);
    }
    for (auto [c, other] : {std::pair{x, y}, std::pair{y, x}}) {
        std::optional<double> k = constant_of(c);
        if (!k) continue;
        if (auto s = scaled(other))
            if (auto cd = joined_factor(*k, s->first)) return binary(Op::mul, lit(*cd), s->second);
        // A power of two moves into a scaled factor of a product, k ((c z) b)
        // = ((k c) z) b, as a doubled adjoint term of a square is 2 ((c u) x).
        if (auto factors = product_factors(other); factors && power_of_two(*k) && std::fabs(*k) >= 1.0)
            for (auto [inner, rest] : {*factors, std::pair{factors->second, factors->first}})
                if (auto s = scaled(inner); s && joined_factor(*k, s->first)) {
                    Expr rescaled = mul(c, inner);
                    return binary(Op::mul, rescaled, rest);
                }
    }
    return binary(Op::mul, x, y);
}

Expr sub(Expr const& x, Expr const& y) { return add(x, neg(y)); }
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
        case Op::log2: return div(lit(1.0), mul(x, lit(0.6931471805599453)));  // ln 2
        case Op::exp2: return mul(y, lit(0.6931471805599453));
        case Op::log1p: return div(lit(1.0), add(lit(1.0), x));
        case Op::expm1: return add(y, lit(1.0));
        default: assert(false && "not a one-operand operation with a derivative factor"); return lit(NAN);
    }
}

std::optional<Expr> unary_contribution(Op op, Expr const& w, Expr const& x, Expr const& y) {
    switch (op) {
        case Op::neg: return neg(w);
        case Op::abs: return mul(w, call(Op::sign, x));
        case Op::sign: return std::nullopt;
        default:
            if (is_piecewise_constant(op)) return std::nullopt;  // 0 between the steps, undefined on them
            return mul(w, unary_derivative(op, x, y));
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
        case Op::fmod:  // a - trunc(a / b) * b, the quotient's integer part taken as constant
        case Op::mod:   // a - floor(a / b) * b
            if (wanted[0]) to[0] = w;
            if (wanted[1]) {
                Expr whole = call(op == Op::fmod ? Op::trunc : Op::floor, div(a, b));
                to[1] = mul(neg(w), whole);
            }
            return;
        default: return;  // lt and le are piecewise constant
    }
}

bool is_zero_node(Arena const& arena, std::uint32_t id) {
    return arena[id].op == Op::constant && arena[id].value == 0.0;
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

// The contributions to one node's adjoint, summed only once all are in.
using Terms = boost::container::small_vector<std::uint32_t, 2>;

// The sum of `terms` in structural order, so that the rounding of an adjoint
// depends on the expression alone, not on the ids of the nodes it came from.
//
// Under LeanForms, a term that comes twice in a row (as from both operands of x x) is doubled
// instead, t + t = 2 t exactly, which lets a constant factor of t absorb the
// 2; and a sum of negations is the negation of the sum, which an enclosing
// sum or product takes over for free.
std::uint32_t canonical_sum(Arena& arena, Terms& terms) {
    assert(!terms.empty());
    std::stable_sort(terms.begin(), terms.end(), [&](std::uint32_t x, std::uint32_t y) { return arena.before(x, y); });
    bool all_negated = false;
    if (lean_forms) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < terms.size(); ++i) {
            bool const twice = i + 1 < terms.size() && terms[i + 1] == terms[i];
            terms[kept++] = twice ? as_node(arena, mul(lit(2.0), Expr::of(arena, terms[i]))) : terms[i];
            if (twice) ++i;
        }
        terms.resize(kept);
        all_negated = terms.size() > 1 && std::all_of(terms.begin(), terms.end(), [&](std::uint32_t t) {
            return arena[t].op == Op::neg;
        });
        if (all_negated)
            for (auto& t : terms) t = arena[t].a;
    }
    std::uint32_t sum = terms.front();
    for (std::size_t i = 1; i < terms.size(); ++i) sum = arena.apply(Op::add, sum, terms[i]);
    return all_negated ? as_node(arena, neg(Expr::of(arena, sum))) : sum;
}

// Ids as bits in levels: a bit of level k + 1 says whether word of level k is
// non-zero, up to a level of one word, so the largest id below a bound is
// found in a few word reads however far below it lies (a sweep from an output
// far above its operands, one of n outputs of one symbol each, would
// otherwise scan the whole id range for each output).
class LevelledBits {
public:
    explicit LevelledBits(std::size_t count) {
        do {
            count = (count + 63) / 64;
            levels_.emplace_back(count, 0);
        } while (count > 1);
    }

    void set(std::uint32_t id) {
        for (auto& level : levels_) {
            std::uint64_t& word = level[id / 64];
            bool const was_empty = word == 0;
            word |= std::uint64_t{1} << (id % 64);
            if (!was_empty) return;
            id /= 64;
        }
    }

    void reset(std::uint32_t id) {
        for (auto& level : levels_) {
            std::uint64_t& word = level[id / 64];
            word &= ~(std::uint64_t{1} << (id % 64));
            if (word != 0) return;
            id /= 64;
        }
    }

    /// The largest set id below `bound`; no_node when there is none.
    std::uint32_t last_below(std::uint32_t bound) const { return last_below(0, bound); }

private:
    std::uint32_t last_below(std::size_t k, std::uint32_t bound) const {
        if (bound == 0) return no_node;
        std::uint32_t word = (bound - 1) / 64;
        std::uint64_t const bits = levels_[k][word] & (~std::uint64_t{0} >> (63 - (bound - 1) % 64));
        if (bits != 0) return word * 64 + 63 - std::countl_zero(bits);
        if (k + 1 == levels_.size()) return no_node;
        std::uint32_t const below = last_below(k + 1, word);
        if (below == no_node) return no_node;
        return below * 64 + 63 - std::countl_zero(levels_[k][below]);
    }

    std::vector<std::vector<std::uint64_t>> levels_;
};

// Contributions waiting for their node to be visited, over the node ids
// present when a gradient starts. A node's first contribution is kept in a
// flat table, further ones (nodes with several users) aside; a bit per node
// finds the next one to visit. Visiting takes a node's contributions out, so
// the tables are empty again after every sweep and serve the next.
class PendingTerms {
public:
    explicit PendingTerms(std::size_t count) : first_(count, no_node), bits_(count) {}

    void add(std::uint32_t id, std::uint32_t term) {
        if (first_[id] != no_node) {
            more_[id].push_back(term);
            return;
        }
        first_[id] = term;
        bits_.set(id);
    }

    /// The largest id below `bound` with contributions; no_node when none is left.
    std::uint32_t next_below(std::uint32_t bound) const { return bits_.last_below(bound); }

    Terms take(std::uint32_t id) {
        Terms terms{first_[id]};
        first_[id] = no_node;
        bits_.reset(id);
        if (auto more = more_.find(id); more != more_.end()) {
            terms.insert(terms.end(), more->second.begin(), more->second.end());
            more_.erase(more);
        }
        return terms;
    }

private:
    std::vector<std::uint32_t> first_;
    LevelledBits bits_;
    std::unordered_map<std::uint32_t, Terms> more_;
};

// One reverse sweep: the adjoints of the symbols that `root` depends on, given
// its adjoint `seed`. A select does not pass its adjoint on to its branches;
// it opens two branches of their own (differentiated with the same seed) and
// a join, which gives each symbol select(condition, from taken, from other).
// The derivative of a select is thus the select of the branches' derivatives,
// and an infinite or NaN derivative in the branch not taken is never
// multiplied by a zero weight.
struct Branch {
    std::uint32_t root = no_node;
    std::uint32_t seed = no_node;
    std::unordered_map<std::uint32_t, Terms> at_var;  ///< contributions per var node
};

struct Join {
    std::uint32_t condition = no_node;
    std::size_t parent = 0;
    std::size_t taken = no_branch, other = no_branch;
    static constexpr std::size_t no_branch = ~std::size_t{0};
};

// Sweeps branch `index`: visits the nodes below its root in descending id
// order (operands have smaller ids than their users, so each adjoint is
// complete before it is read, and nodes appended meanwhile are never
// visited); appends the branches and joins of the selects met, or, with
// `join_selects` off, passes a select's adjoint on to its branches weighted
// by 0 and 1. Returns how many nodes it visited.
std::size_t sweep(Arena& arena, std::vector<Branch>& branches, std::size_t index, std::vector<Join>& joins,
                  PendingTerms& pending, bool join_selects) {
    std::size_t visited = 0;
    pending.add(branches[index].root, branches[index].seed);
    for (std::uint32_t id = pending.next_below(branches[index].root + 1); id != no_node; id = pending.next_below(id)) {
        ++visited;
        Terms terms = pending.take(id);
        ArenaNode const node = arena[id];  // a copy: appending may move the node table
        if (node.op == Op::var) {
            Terms& sum = branches[index].at_var[id];
            sum.insert(sum.end(), terms.begin(), terms.end());
            continue;
        }
        if (arity(node.op) == 0) continue;
        std::uint32_t const w = canonical_sum(arena, terms);
        if (is_zero_node(arena, w)) continue;
        OperandMask const moving = operands_with_symbols(arena, node);
        if (node.op == Op::select && join_selects) {
            Join join{node.a, index};
            if (moving[1]) {
                join.taken = branches.size();
                branches.push_back(Branch{node.b, w, {}});
            }
            if (moving[2]) {
                join.other = branches.size();
                branches.push_back(Branch{node.c, w, {}});
            }
            joins.push_back(join);
            continue;
        }
        Contributions to = node_partials(arena, id, node, Expr::of(arena, w), moving);
        std::uint32_t const ids[3] = {node.a, node.b, node.c};
        for (unsigned k = 0; k < 3; ++k)
            if (to[k] && !is_zero(*to[k])) pending.add(ids[k], as_node(arena, *to[k]));
    }
    return visited;
}

// Each symbol's adjoint in a swept branch (whose joins have all been made),
// keyed by var node; nothing for a branch that was never opened.
std::unordered_map<std::uint32_t, std::uint32_t> branch_sums(Arena& arena, std::vector<Branch>& branches,
                                                             std::size_t index) {
    std::unordered_map<std::uint32_t, std::uint32_t> sums;
    if (index == Join::no_branch) return sums;
    for (auto& [var, terms] : branches[index].at_var) sums.emplace(var, canonical_sum(arena, terms));
    return sums;
}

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
        case 3:  // select(x, t, f): the condition gets nothing. Reverse sweeps
                 // do not use this weighting: they differentiate each branch on
                 // its own and select the results (see `sweep`).
            if (wanted[1]) to[1] = select(x, w, lit(0.0));
            if (wanted[2]) to[2] = select(x, lit(0.0), w);
            break;
        default: break;  // constant, var and seed have no operands
    }
    return to;
}

std::uint32_t as_node(Arena& arena, Expr const& e) {
    assert(!e.failed && "derivative construction never carries a deferred error");
    return e.arena ? e.node : arena.constant_node(e.value);
}

bool is_zero(Expr const& e) {
    if (e.failed) return false;
    return e.arena ? is_zero_node(*e.arena, e.node) : e.value == 0.0;
}

namespace {

// The structurally present first derivatives of one output: (symbol, node) by
// ascending symbol.
using SparseGradient = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Reverse sweeps of outputs that exist when it is made, one after another,
// sharing one table of pending contributions (empty again after each sweep).
// A sweep visits only the nodes its output reaches, so n outputs of one
// symbol each cost n small sweeps, not n sweeps of the whole arena.
class ReverseSweeps {
public:
    explicit ReverseSweeps(Arena& arena) : arena_(arena), pending_((arena.sealed = true, arena.size())) {}

    SparseGradient partials_of(std::uint32_t output) {
        Arena& arena = arena_;
        // Each branch of a select is swept on its own, so selects nested in
        // one another's branches over shared operands multiply the work: past
        // this bound the sweep starts again weighting the branches by 0 and 1,
        // which is linear but lets an infinite derivative in a branch not
        // taken turn the result into NaN. The bound is a multiple of the
        // output's cone (counted only once the work is large), so it depends
        // on the expression alone and the result does too.
        constexpr std::size_t small_work = 65536;
        std::size_t bound = 0;
        std::size_t visited = 0;
        std::vector<Branch> branches{Branch{output, arena.constant_node(1.0), {}}};
        std::vector<Join> joins;
        // Branches are appended while sweeping; each is swept once, after the
        // one that found its select. A sweep leaves the pending table empty.
        for (std::size_t i = 0; i < branches.size(); ++i) {
            visited += sweep(arena, branches, i, joins, pending_, true);
            if (visited > small_work && bound == 0)
                bound = 8 * reachable_nodes(arena, std::span(&output, 1)).count() + small_work;
            if (bound != 0 && visited > bound && i + 1 < branches.size()) {
                branches.assign(1, Branch{output, arena.constant_node(1.0), {}});
                joins.clear();
                sweep(arena, branches, 0, joins, pending_, false);
                break;
            }
        }
        // A join's branches were made after it, and so were their own joins:
        // in reverse, every branch is complete when its join reads it.
        for (auto join = joins.rbegin(); join != joins.rend(); ++join) {
            std::unordered_map<std::uint32_t, std::uint32_t> taken = branch_sums(arena, branches, join->taken);
            std::unordered_map<std::uint32_t, std::uint32_t> other = branch_sums(arena, branches, join->other);
            for (auto [var, sum] : other) taken.try_emplace(var, no_node);
            std::uint32_t const zero = arena.constant_node(0.0);
            for (auto [var, sum] : taken) {
                auto found = other.find(var);
                std::uint32_t t = sum == no_node ? zero : sum;
                std::uint32_t f = found == other.end() ? zero : found->second;
                std::uint32_t picked = arena.apply(Op::select, join->condition, t, f);
                if (!is_zero_node(arena, picked)) branches[join->parent].at_var[var].push_back(picked);
            }
        }
        SparseGradient found;
        for (auto [var, sum] : branch_sums(arena, branches, 0)) found.emplace_back(arena[var].slot, sum);
        std::sort(found.begin(), found.end());
        return found;
    }

private:
    Arena& arena_;
    PendingTerms pending_;
};

}  // namespace

LeanForms::LeanForms() : outer_(lean_forms) { lean_forms = true; }
LeanForms::~LeanForms() { lean_forms = outer_; }

GradientList gradient(Arena& arena, std::uint32_t output) {
    ReverseSweeps sweeps(arena);
    SparseGradient found = sweeps.partials_of(output);
    GradientList result{output, std::vector<std::uint32_t>(arena.names.size(), arena.constant_node(0.0))};
    for (auto [slot, sum] : found) result.by_symbol[slot] = sum;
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
    ReverseSweeps sweeps(arena);
    for (auto out : eq.outputs) {
        // Only structural zeros are left out: a NaN constant is an entry.
        for (auto [j, node] : sweeps.partials_of(out)) {
            if (is_zero_node(arena, node)) continue;
            jp.partial.push_back(node);
            jp.pattern.col.push_back(j);
        }
        jp.pattern.rowptr.push_back(jp.partial.size());
    }
    eq.jacobian_pattern = std::move(jp);
    return *eq.jacobian_pattern;
}

GradientList output_gradient(Equation& eq, std::size_t index) {
    std::uint32_t const output = eq.outputs[index];
    if (!eq.jacobian_pattern) return gradient(*eq.arena, output);
    // The arena has one zero constant (+0 and -0 are equal nodes), so the
    // entries the pattern leaves out are exactly the ones gradient fills with it.
    JacobianPattern const& jp = *eq.jacobian_pattern;
    GradientList result{output, std::vector<std::uint32_t>(eq.arena->names.size(), jp.zero)};
    for (std::uint64_t at = jp.pattern.rowptr[index]; at < jp.pattern.rowptr[index + 1]; ++at)
        result.by_symbol[jp.pattern.col[at]] = jp.partial[at];
    return result;
}

}  // namespace vek::rt

/*
 * Computes expected values and derivatives of expression graphs by simple means, so that
 * derivative code can be checked against them. A test turns an entry of function_cases into an
 * equation with make_case, lets the code under test append derivative nodes to the same arena, and
 * reads those nodes through evaluate_nodes and pick. The expected side comes from fd_gradient or
 * fd_hessian, which call long_value on the primal output at shifted points, and near compares the
 * two. Both evaluators make one pass in id order, so an operand must have a smaller id than the
 * node that uses it.
 */
#pragma once
// Independent references for derivative tests: a plain evaluator of arena
// nodes, central finite differences of the primal graph in long double, and a
// table of functions that together use every operation.

#include <cmath>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/arena.hpp"
#include "core/expr.hpp"
#include "graph/equation.hpp"

namespace vek::rt::reference {

/// The value of every node of the arena at a point, in id order. Seeds read
/// `direction`; nodes with no value yet read their operands' values.
inline std::vector<double> evaluate_nodes(Arena const& arena, std::span<double const> point,
                                          std::span<double const> direction = {}) {
    // One forward pass is enough because operands come before their users; an operand with a
    // larger id would still read as the initial 0.0. The point needs an entry for every var slot
    // in the arena, even for symbols that no output reaches, since the lookup has no range check.
    std::vector<double> v(arena.size());
    for (std::uint32_t id = 0; id < arena.size(); ++id) {
        ArenaNode const& n = arena[id];
        switch (arity(n.op)) {
            case 0:
                // A seed whose slot lies past the end of `direction` becomes NaN instead of
                // reading out of range. With the one-element direction {1.7}, seed 0 reads 1.7
                // while seeds 1 and 2 are NaN, and the NaN spreads to nodes computed from them.
                v[id] = n.op == Op::constant ? n.value
                        : n.op == Op::var    ? point[n.slot]
                        : n.slot < direction.size() ? direction[n.slot]
                                                    : NAN;
                break;
            case 1: v[id] = apply_unary(n.op, v[n.a]); break;
            case 2: v[id] = apply_binary(n.op, v[n.a], v[n.b]); break;
            default: v[id] = select_value(v[n.a], v[n.b], v[n.c]); break;
        }
    }
    return v;
}

/// The values of some nodes taken from `evaluate_nodes`.
inline std::vector<double> pick(std::vector<double> const& values, std::span<std::uint32_t const> nodes) {
    // The result follows the order of `nodes` and keeps repeats, so it lines up entry by entry
    // with a block of node ids.
    std::vector<double> out;
    for (auto id : nodes) out.push_back(values[id]);
    return out;
}

// The primal operations in long double, written from their mathematical
// definitions, so finite differences do not share code with the engine.
inline long double long_unary(Op op, long double x) {
    switch (op) {
        case Op::neg: return -x;
        case Op::abs: return std::fabs(x);
        // Both zeros give 0, and so does NaN, because the two comparisons are false for it.
        case Op::sign: return x > 0 ? 1.0L : x < 0 ? -1.0L : 0.0L;
        case Op::sin: return std::sin(x);
        case Op::cos: return std::cos(x);
        case Op::exp: return std::exp(x);
        case Op::tan: return std::tan(x);
        case Op::log: return std::log(x);
        case Op::log10: return std::log10(x);
        case Op::sqrt: return std::sqrt(x);
        case Op::cbrt: return std::cbrt(x);
        case Op::asin: return std::asin(x);
        case Op::acos: return std::acos(x);
        case Op::atan: return std::atan(x);
        case Op::sinh: return std::sinh(x);
        case Op::cosh: return std::cosh(x);
        case Op::tanh: return std::tanh(x);
        case Op::asinh: return std::asinh(x);
        case Op::acosh: return std::acosh(x);
        case Op::atanh: return std::atanh(x);
        case Op::erf: return std::erf(x);
        case Op::floor: return std::floor(x);
        case Op::ceil: return std::ceil(x);
        case Op::trunc: return std::trunc(x);
        // Under the default rounding mode nearbyint sends ties to the even neighbour, so 2.5 gives
        // 2, where std::round would give 3.
        case Op::round: return std::nearbyint(x);
        case Op::log2: return std::log2(x);
        case Op::exp2: return std::exp2(x);
        case Op::log1p: return std::log1p(x);
        case Op::expm1: return std::expm1(x);
        // An operation without a case here yields NaN, which `near` rejects, so a new Op that is
        // used in a case but not added above makes the comparison fail.
        default: return NAN;
    }
}

// Comparisons return 1 or 0 so that their result can serve as the condition of a select in
// long_value.
inline long double long_binary(Op op, long double x, long double y) {
    switch (op) {
        case Op::add: return x + y;
        case Op::mul: return x * y;
        case Op::div: return x / y;
        case Op::pow: return std::pow(x, y);
        case Op::atan2: return std::atan2(x, y);
        case Op::hypot: return std::hypot(x, y);
        case Op::max: return x > y ? x : y;
        case Op::min: return x < y ? x : y;
        case Op::lt: return x < y ? 1 : 0;
        case Op::le: return x <= y ? 1 : 0;
        // The two remainders differ in how the quotient is rounded when the signs differ. For x =
        // -1.9 and y = 0.7 the quotient is about -2.71: trunc gives -2 and the remainder -0.5,
        // floor gives -3 and the remainder 0.2.
        case Op::fmod: return x - std::trunc(x / y) * y;
        case Op::mod: return x - std::floor(x / y) * y;
        default: return NAN;
    }
}

/// The primal value of `output` at a point, in long double.
inline long double long_value(Arena const& arena, std::uint32_t output, std::span<long double const> point) {
    // Stopping at `output` keeps derivative nodes appended later out of the evaluation, so the
    // reference gives the same number before and after the arena has grown.
    std::vector<long double> v(output + 1);
    for (std::uint32_t id = 0; id <= output; ++id) {
        ArenaNode const& n = arena[id];
        switch (arity(n.op)) {
            // Seeds have no meaning in a primal value, so a primal graph that reached one would
            // come out as NaN.
            case 0: v[id] = n.op == Op::constant ? n.value : n.op == Op::var ? point[n.slot] : NAN; break;
            case 1: v[id] = long_unary(n.op, v[n.a]); break;
            case 2: v[id] = long_binary(n.op, v[n.a], v[n.b]); break;
            // Both branches have been computed by now; a condition other than zero, NaN included,
            // picks the second operand.
            default: v[id] = v[n.a] != 0 ? v[n.b] : v[n.c]; break;
        }
    }
    return v[output];
}

/// Central-difference gradient of `output`.
inline std::vector<double> fd_gradient(Arena const& arena, std::uint32_t output, std::span<double const> point) {
    std::size_t n = point.size();
    std::vector<double> g(n);
    for (std::size_t j = 0; j < n; ++j) {
        std::vector<long double> p(point.begin(), point.end());
        // The step grows with the coordinate but never drops below 1e-5, so a coordinate at or
        // near zero still moves. For 2.5 it is 2.5e-5, for 0.3 it is 1e-5.
        long double h = 1e-5L * std::max(1.0L, std::fabs(p[j]));
        p[j] = point[j] + h;
        long double up = long_value(arena, output, p);
        // Starts again from point[j] because p[j] already holds the upward shift.
        p[j] = point[j] - h;
        long double down = long_value(arena, output, p);
        // The error of a central difference shrinks with h squared, about 1e-10 here for functions
        // of moderate size, well below the 1e-7 the tests allow.
        g[j] = static_cast<double>((up - down) / (2 * h));
    }
    return g;
}

/// Central-difference Hessian of `output`, row-major n x n.
inline std::vector<double> fd_hessian(Arena const& arena, std::uint32_t output, std::span<double const> point) {
    std::size_t n = point.size();
    std::vector<double> hess(n * n);
    // Adds both shifts to a fresh copy of the point. When j == k they add up on the same
    // coordinate, so the caller needs no special case for the diagonal.
    auto at = [&](std::size_t j, long double dj, std::size_t k, long double dk) {
        std::vector<long double> p(point.begin(), point.end());
        p[j] += dj;
        p[k] += dk;
        return long_value(arena, output, p);
    };
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t k = 0; k < n; ++k) {
            // The step is larger than in fd_gradient because the difference is divided by a
            // product of two steps, which magnifies rounding error much more.
            long double hj = 1e-4L * std::max(1.0L, std::fabs((long double)point[j]));
            long double hk = 1e-4L * std::max(1.0L, std::fabs((long double)point[k]));
            // Four-corner formula for the mixed partial. On the diagonal it becomes f(x + 2h) - 2
            // f(x) + f(x - 2h) over 4 h^2, the usual second difference with step 2h.
            long double d = at(j, hj, k, hk) - at(j, hj, k, -hk) - at(j, -hj, k, hk) + at(j, -hj, k, -hk);
            hess[j * n + k] = static_cast<double>(d / (4 * hj * hk));
        }
    return hess;
}

/// Agreement with a finite-difference reference: relative for large values.
inline ::testing::AssertionResult near(std::vector<double> const& got, std::vector<double> const& want,
                                       double tolerance) {
    if (got.size() != want.size()) return ::testing::AssertionFailure() << "sizes differ";
    // The negated <= makes a NaN on either side a failure, where a plain > would let it through.
    // The allowance is absolute up to magnitude 1 and relative above it: with tolerance 1e-7, a
    // wanted 200 accepts an error of 2e-5.
    for (std::size_t i = 0; i < got.size(); ++i)
        if (!(std::fabs(got[i] - want[i]) <= tolerance * std::max(1.0, std::fabs(want[i]))))
            return ::testing::AssertionFailure() << "entry " << i << ": got " << got[i] << ", want " << want[i];
    return ::testing::AssertionSuccess();
}

/// A function of the symbols x, y, z (slots 0, 1, 2) and a point where it is smooth.
struct FunctionCase {
    std::string name;
    // Called with the symbols of the arena being filled, so one case can be built afresh in any
    // number of arenas.
    std::function<Expr(Expr, Expr, Expr)> build;
    // Needs three coordinates even if the function ignores some symbols, since its length sets the
    // size of the finite-difference gradient.
    std::vector<double> point;
};

// There is no binary minus: a difference is written a + -b and so puts a neg node in the graph.
inline Expr operator+(Expr const& a, Expr const& b) { return binary(Op::add, a, b); }
inline Expr operator*(Expr const& a, Expr const& b) { return binary(Op::mul, a, b); }
inline Expr operator/(Expr const& a, Expr const& b) { return binary(Op::div, a, b); }
inline Expr operator-(Expr const& a) { return unary(Op::neg, a); }
inline Expr f1(Op op, Expr const& a) { return unary(op, a); }
inline Expr f2(Op op, Expr const& a, Expr const& b) { return binary(op, a, b); }
// A literal carries a value but no arena, which is why code that needs a node id must check
// `arena` first.
inline Expr lit(double v) { return Expr::literal(v); }

/// Every operation appears in some case; seeds come in through the directional products.
inline std::vector<FunctionCase> const& function_cases() {
    static std::vector<FunctionCase> const cases{
        {"sin_cos_exp", [](Expr x, Expr y, Expr z) { return f1(Op::sin, x) * f1(Op::cos, y) + f1(Op::exp, z * x); },
         {0.7, -1.3, 0.4}},
        {"tan_log_log10", [](Expr x, Expr y, Expr z) { return f1(Op::tan, x * y) + f1(Op::log, y) * f1(Op::log10, z); },
         {0.3, 1.7, 2.5}},
        {"sqrt_cbrt", [](Expr x, Expr y, Expr z) { return f1(Op::sqrt, x * y) + f1(Op::cbrt, z) * x; },
         {1.2, 0.8, -1.7}},
        {"asin_acos_atan",
         [](Expr x, Expr y, Expr z) { return f1(Op::asin, x) * f1(Op::acos, y) + f1(Op::atan, z * x); },
         {0.35, -0.6, 1.9}},
        {"sinh_cosh_tanh",
         [](Expr x, Expr y, Expr z) { return f1(Op::sinh, x) * f1(Op::cosh, y) + f1(Op::tanh, z * y); },
         {0.5, -0.9, 0.6}},
        {"asinh_acosh_atanh",
         [](Expr x, Expr y, Expr z) { return f1(Op::asinh, x * z) + f1(Op::acosh, y) * f1(Op::atanh, z); },
         {-1.1, 2.3, 0.45}},
        {"erf_abs_neg_sign",
         [](Expr x, Expr y, Expr z) { return f1(Op::erf, x * y) + f1(Op::abs, z) * -x + f1(Op::sign, y) * z * z; },
         {0.6, -0.8, -1.4}},
        {"div", [](Expr x, Expr y, Expr z) { return x / (y * z) + y / x + lit(2.0) / z; }, {1.3, -0.7, 2.1}},
        {"pow",
         [](Expr x, Expr y, Expr z) {
             // The base x is positive because the derivative by the exponent y needs log x. The
             // base z may be negative as its exponent is the integer 3.
             return f2(Op::pow, x, y) + f2(Op::pow, z, lit(3.0)) + f2(Op::pow, lit(2.0), x * z);
         },
         {1.4, 2.6, -0.9}},
        {"atan2_hypot",
         [](Expr x, Expr y, Expr z) { return f2(Op::atan2, x, y) + f2(Op::hypot, y, z) * x + f2(Op::atan2, z, x); },
         {0.8, -1.5, 0.3}},
        {"max_min",
         [](Expr x, Expr y, Expr z) { return f2(Op::max, x * y, z) + f2(Op::min, x, f1(Op::sin, y)) * z; },
         {1.1, 0.9, 0.2}},
        {"select_lt_taken",
         [](Expr x, Expr y, Expr z) {
             // Here 0.4 < 1.2 and -0.3 <= 0.4, so both selects take their first branch, x x z and
             // exp(x y).
             return ternary(Op::select, f2(Op::lt, x, y), x * x * z, y * f1(Op::sin, z)) +
                    ternary(Op::select, f2(Op::le, z, x), f1(Op::exp, x * y), y);
         },
         {0.4, 1.2, -0.3}},
        {"select_lt_not_taken",
         [](Expr x, Expr y, Expr z) {
             // The same function with both conditions false: 1.5 < 1.2 fails and so does 2.3 <=
             // 1.5, leaving y sin z and y.
             return ternary(Op::select, f2(Op::lt, x, y), x * x * z, y * f1(Op::sin, z)) +
                    ternary(Op::select, f2(Op::le, z, x), f1(Op::exp, x * y), y);
         },
         {1.5, 1.2, 2.3}},
        {"symbol_and_constant", [](Expr x, Expr, Expr) { return x + lit(3.0); }, {0.5, 0.5, 0.5}},
        {"log2_exp2_log1p_expm1",
         [](Expr x, Expr y, Expr z) {
             return f1(Op::log2, x * y) + f1(Op::exp2, z) * x + f1(Op::log1p, y) * f1(Op::expm1, z * x);
         },
         {1.3, 0.7, -0.4}},
        {"steps_and_remainders",  // away from the steps, where the derivatives exist
         [](Expr x, Expr y, Expr z) {
             // At the point, the arguments of floor, ceil, trunc and round are 2.3, -1.33, -1.9
             // and 1.61, and the quotients of fmod and mod are about -6.24 and -2.71. The
             // finite-difference shifts are far too small to cross a step from there.
             return f1(Op::floor, x) * y + f1(Op::ceil, y * z) * x * x + f1(Op::trunc, z) * y +
                    f1(Op::round, x * y) * z + f2(Op::fmod, x * z, y) * x + f2(Op::mod, z, y) * z;
         },
         {2.3, 0.7, -1.9}},
        {"integer_powers",
         [](Expr x, Expr y, Expr z) {
             // The bases y z = -0.72 and z = -0.9 are negative, which is valid because the
             // exponents are whole numbers.
             return f2(Op::pow, x, lit(4.0)) * y + f2(Op::pow, y * z, lit(-3.0)) + f2(Op::pow, z, lit(7.0));
         },
         {1.2, 0.8, -0.9}},
    };
    return cases;
}

/// An arena with x, y, z and the case's function as the only output.
struct CaseEquation {
    Equation eq;
    std::uint32_t output = no_node;
};

// Registers the three symbols before building, so a case that uses x alone still has three
// Jacobian columns, in the order of the point's coordinates.
inline CaseEquation make_case(FunctionCase const& c) {
    auto arena = std::make_shared<Arena>();
    Expr x = Expr::of(*arena, arena->symbol("x"));
    Expr y = Expr::of(*arena, arena->symbol("y"));
    Expr z = Expr::of(*arena, arena->symbol("z"));
    Expr f = c.build(x, y, z);
    // A builder that returns a bare literal has no node yet, so its value is first made a constant
    // node.
    std::uint32_t out = f.arena ? f.node : arena->constant_node(f.value);
    return {make_equation(arena, {out}), out};
}

inline std::string case_name(::testing::TestParamInfo<FunctionCase> const& info) { return info.param.name; }
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the raw bytes of the struct.
inline void PrintTo(FunctionCase const& c, std::ostream* os) { *os << c.name; }

}  // namespace vek::rt::reference

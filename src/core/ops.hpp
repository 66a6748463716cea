#pragma once
// The 35 operations every node carries, their names and operand counts, and
// their exact meaning on IEEE doubles. Constant folding, the interpreter and
// every other place that computes a value use these functions.

#include <array>
#include <cstdint>
#include <string_view>

namespace vek::rt {

enum class Op : std::uint8_t {
    constant = 0,  ///< a number stored in the node
    var,           ///< a symbol: reads the input column of its slot
    seed,          ///< a direction component: reads the column after the symbols
    neg,           ///< -x
    abs,           ///< |x|, clears the sign bit
    sign,          ///< 1 for x > 0, -1 for x < 0, otherwise x - x
    sin,
    cos,
    exp,
    tan,
    log,    ///< natural logarithm
    log10,  ///< base-10 logarithm
    sqrt,
    cbrt,
    asin,
    acos,
    atan,
    sinh,
    cosh,
    tanh,
    asinh,
    acosh,
    atanh,
    erf,
    add,    ///< x + y
    mul,    ///< x * y
    div,    ///< x / y
    pow,    ///< libm pow(x, y)
    atan2,  ///< libm atan2(x, y), x the ordinate
    hypot,
    max,  ///< larger operand; NaN if either is; orders signed zeros
    min,  ///< smaller operand; NaN if either is; orders signed zeros
    lt,   ///< 1.0 when x < y, else 0.0
    le,   ///< 1.0 when x <= y, else 0.0
    select,  ///< t when c is non-zero or NaN, else f
};

inline constexpr unsigned op_count = 35;

struct OpInfo {
    std::string_view name;
    std::string_view display;
    std::uint8_t arity;
};

inline constexpr std::array<OpInfo, op_count> op_table{{
    {"constant", "const", 0}, {"var", "var", 0},     {"seed", "seed", 0},
    {"neg", "-", 1},          {"abs", "abs", 1},     {"sign", "sign", 1},
    {"sin", "sin", 1},        {"cos", "cos", 1},     {"exp", "exp", 1},
    {"tan", "tan", 1},        {"log", "log", 1},     {"log10", "log10", 1},
    {"sqrt", "sqrt", 1},      {"cbrt", "cbrt", 1},   {"asin", "asin", 1},
    {"acos", "acos", 1},      {"atan", "atan", 1},   {"sinh", "sinh", 1},
    {"cosh", "cosh", 1},      {"tanh", "tanh", 1},   {"asinh", "asinh", 1},
    {"acosh", "acosh", 1},    {"atanh", "atanh", 1}, {"erf", "erf", 1},
    {"add", "+", 2},          {"mul", "*", 2},       {"div", "/", 2},
    {"pow", "pow", 2},        {"atan2", "atan2", 2}, {"hypot", "hypot", 2},
    {"max", "max", 2},        {"min", "min", 2},     {"lt", "<", 2},
    {"le", "<=", 2},          {"select", "select", 3},
}};

constexpr OpInfo const& info(Op op) { return op_table[static_cast<unsigned>(op)]; }
constexpr unsigned arity(Op op) { return info(op).arity; }

/// add, mul, hypot, max and min: the arena stores their operands in structural order.
constexpr bool is_commutative(Op op) {
    return op == Op::add || op == Op::mul || op == Op::hypot || op == Op::max || op == Op::min;
}

/// The meaning of a one-operand operation (codes 3 to 23); 0.0 for any other code.
double apply_unary(Op op, double x) noexcept;

/// The meaning of a two-operand operation (codes 24 to 33); 0.0 for any other code.
double apply_binary(Op op, double x, double y) noexcept;

/// The select rule: a NaN condition counts as true, only the two zeros as false.
constexpr bool select_takes_true(double c) noexcept { return c != 0.0 || c != c; }

constexpr double select_value(double c, double t, double f) noexcept {
    return select_takes_true(c) ? t : f;
}

}  // namespace vek::rt

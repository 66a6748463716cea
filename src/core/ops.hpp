#pragma once
// The operations every node carries, their names and operand counts, and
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
    // Added after the first 35 codes so that stored codes keep their meaning;
    // graph files that use them carry a newer version (persist/graph_file.hpp).
    floor,  ///< largest integer not above x
    ceil,   ///< smallest integer not below x
    trunc,  ///< x rounded toward zero
    round,  ///< x rounded to the nearest integer, halves to even
    fmod,   ///< C's fmod(x, y): the remainder with the sign of x
    mod,    ///< the remainder with the sign of y, as Python's x % y
    log2,   ///< base-2 logarithm
    exp2,   ///< 2 to the power x
    log1p,  ///< log(1 + x), exact near x = 0
    expm1,  ///< exp(x) - 1, exact near x = 0
};

inline constexpr unsigned op_count = 45;

/// The first operation a version-3 graph file cannot hold.
inline constexpr Op first_extended_op = Op::floor;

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
    {"le", "<=", 2},          {"select", "select", 3}, {"floor", "floor", 1},
    {"ceil", "ceil", 1},      {"trunc", "trunc", 1}, {"round", "round", 1},
    {"fmod", "fmod", 2},      {"mod", "mod", 2},     {"log2", "log2", 1},
    {"exp2", "exp2", 1},      {"log1p", "log1p", 1}, {"expm1", "expm1", 1},
}};

constexpr OpInfo const& info(Op op) { return op_table[static_cast<unsigned>(op)]; }
constexpr unsigned arity(Op op) { return info(op).arity; }

/// add, mul, hypot, max and min: the arena stores their operands in structural order.
constexpr bool is_commutative(Op op) {
    return op == Op::add || op == Op::mul || op == Op::hypot || op == Op::max || op == Op::min;
}

/// The meaning of a one-operand operation (codes 3 to 23, 35 to 38 and 41 to 44); 0.0 for any other code.
double apply_unary(Op op, double x) noexcept;

/// The meaning of a two-operand operation (codes 24 to 33, 39 and 40); 0.0 for any other code.
double apply_binary(Op op, double x, double y) noexcept;

/// floor, ceil, trunc and round: constant between integers, derivative 0.
constexpr bool is_piecewise_constant(Op op) {
    return op == Op::floor || op == Op::ceil || op == Op::trunc || op == Op::round;
}

/// The remainder with the sign of y: fmod, moved into y's half-line when the
/// signs differ; a zero remainder takes y's sign (as NumPy's remainder).
double python_mod(double x, double y) noexcept;

/// Exponents up to this magnitude, when a constant integer, make a pow node
/// a chain of products (`integer_power`) in the interpreter and in kernels.
inline constexpr double max_product_exponent = 32.0;

/// The exponent of a pow node whose exponent operand is the constant `y`,
/// when that pow is evaluated as products; 0 when it calls libm's pow.
constexpr int product_exponent(double y) {
    if (!(y >= -max_product_exponent && y <= max_product_exponent)) return 0;  // NaN too
    int n = static_cast<int>(y);
    return static_cast<double>(n) == y ? n : 0;
}

/// x ** n by squaring: the bits of |n| from the lowest, each set bit
/// multiplying the running square into the result (first factor taken as
/// it is), then one division 1 / result for a negative n. Every kernel and
/// the interpreter multiply in this order, so they agree bit for bit; each
/// product rounds, so the result may differ from pow's in the last bits.
template <class T>
constexpr T integer_power(T x, int n, T one) {
    unsigned k = n < 0 ? 0u - static_cast<unsigned>(n) : static_cast<unsigned>(n);
    T result = one;
    bool started = false;
    T square = x;
    while (k != 0) {
        if (k & 1u) {
            result = started ? result * square : square;
            started = true;
        }
        k >>= 1;
        if (k != 0) square = square * square;
    }
    return n < 0 ? one / result : result;
}

/// The select rule: a NaN condition counts as true, only the two zeros as false.
constexpr bool select_takes_true(double c) noexcept { return c != 0.0 || c != c; }

constexpr double select_value(double c, double t, double f) noexcept {
    return select_takes_true(c) ? t : f;
}

}  // namespace vek::rt

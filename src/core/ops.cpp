/*
 * Computes an operation on doubles by switching on its code, with most cases going straight to the
 * C maths library. The helpers settle what a plain comparison or fmod would leave open: signed
 * zeros, NaN operands and the sign of a remainder. No state is kept, and a code of the wrong
 * operand count is not reported, so callers must choose the function by arity.
 */
#include "core/ops.hpp"

#include <cmath>

namespace vek::rt {
namespace {

double sign_of(double x) {
    if (x > 0.0) return 1.0;
    if (x < 0.0) return -1.0;
    return x - x;  // +0.0 for both zeros, NaN for NaN
}

double max_of(double x, double y) {
    // NaN has to be caught first: both comparisons below would be false, and y would be returned
    // even when x is the NaN.
    if (std::isnan(x) || std::isnan(y)) return (x - y) * 0.0;
    if (x == y) return x == 0.0 ? x + y : x;  // +0 unless both are -0
    return x > y ? x : y;
}

double min_of(double x, double y) {
    if (std::isnan(x) || std::isnan(y)) return (x - y) * 0.0;
    // For x = +0 and y = -0, -x - y is +0, negated to -0; for two +0 it is -0, negated to +0.
    if (x == y) return x == 0.0 ? -(-x - y) : x;  // -0 unless both are +0
    return x < y ? x : y;
}

}  // namespace

double python_mod(double x, double y) noexcept {
    double r = std::fmod(x, y);  // exact; NaN for y = 0 or x infinite
    if (r != 0.0) {
        // For x = -7 and y = 3, fmod gives -1, the signs differ, and adding 3 gives 2. A NaN
        // remainder also comes this way and stays NaN.
        if ((y < 0.0) != (r < 0.0)) r += y;
    } else {
        r = std::copysign(0.0, y);
    }
    return r;
}

double apply_unary(Op op, double x) noexcept {
    switch (op) {
        case Op::neg: return -x;
        case Op::abs: return std::fabs(x);
        case Op::sign: return sign_of(x);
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
        case Op::round: return std::nearbyint(x);  // the default rounding mode: halves to even
        case Op::log2: return std::log2(x);
        case Op::exp2: return std::exp2(x);
        case Op::log1p: return std::log1p(x);
        case Op::expm1: return std::expm1(x);
        default: return 0.0;
    }
}

double apply_binary(Op op, double x, double y) noexcept {
    switch (op) {
        case Op::add: return x + y;
        case Op::mul: return x * y;
        case Op::div: return x / y;
        case Op::pow: return std::pow(x, y);
        case Op::atan2: return std::atan2(x, y);
        case Op::hypot: return std::hypot(x, y);
        case Op::max: return max_of(x, y);
        case Op::min: return min_of(x, y);
        // Comparisons with NaN are false, so lt and le both give 0.0 for it.
        case Op::lt: return x < y ? 1.0 : 0.0;
        case Op::le: return x <= y ? 1.0 : 0.0;
        case Op::fmod: return std::fmod(x, y);
        case Op::mod: return python_mod(x, y);
        default: return 0.0;
    }
}

}  // namespace vek::rt

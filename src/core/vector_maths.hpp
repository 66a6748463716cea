#pragma once
// Vectorised transcendental functions within 1 ulp, with the same bits at
// every vector width: SLEEF's 1-ulp functions of its FMA family (scalar,
// 2, 4 and 8 lanes), with the two faults that family has as shipped mended
// here:
//
// - sin, cos and tan pick their argument reduction per call: the fast one only
//   when every lane is below 15 in magnitude. A call whose lanes straddle that
//   bound is split into two calls, so that each lane gets the bits it gets
//   alone, whatever its neighbours are.
// - asinh and acosh overflow from 2^512; there the result is log(2|x|), which
//   they equal to within far less than an ulp.
// - tanh is up to 2 ulps off for tiny arguments, where tanh(x) rounds to x.
//
// hypot is our own (core/vector_hypot.hpp), built per instruction set from
// one description: within 1 ulp at a fraction of the library's cost.
//
// The FMA family needs a processor with FMA and AVX2; `vector_maths_width()`
// is 0 on any other.

#include <cstddef>

#include "core/ops.hpp"

namespace vek::rt {

/// Whether `op` is one of the functions here: the transcendental operations,
/// pow, atan2 and hypot (not sqrt, which is exact everywhere).
bool has_vector_maths(Op op) noexcept;

/// The widest call this processor runs: 8 with AVX-512F, 4 with AVX2 and FMA,
/// 0 when the functions cannot run at all.
unsigned vector_maths_width() noexcept;

/// out[i] = op(a[i]) for i < n, `width` lanes per call (1, 2, 4 or 8, at most
/// vector_maths_width(); 0 means the widest). The bits do not depend on
/// `width`, on n, or on the other values of `a`. Precondition:
/// has_vector_maths(op), arity 1, vector_maths_width() > 0.
void vector_unary(Op op, double const* a, double* out, std::size_t n, unsigned width = 0) noexcept;

/// out[i] = op(a[i], b[i]) for i < n; as vector_unary, for pow, atan2, hypot.
void vector_binary(Op op, double const* a, double const* b, double* out, std::size_t n,
                   unsigned width = 0) noexcept;

/// op(x) and op(x, y) for one value, as vector_unary and vector_binary give
/// it, without their lane bookkeeping (for one-point evaluation).
double vector_unary_one(Op op, double x) noexcept;
double vector_binary_one(Op op, double x, double y) noexcept;

/// The function behind `op` at `width` lanes (1, 2, 4 or 8), taking
/// its operands and returning its result in registers (a double, or a vector
/// of `width` doubles), for code generated for this processor to call; null
/// when this processor cannot run that width. Its bits are vector_unary's and
/// vector_binary's for every call in which no lane needs a mend:
///   sin, cos, tan: every lane of one reduction class (|x| < reduction_small,
///     else |x| < reduction_medium, else large; NaN is large);
///   asinh: no |x| >= mend_huge; acosh: no x >= mend_huge;
///   log1p: no x >= mend_log1p_huge;
///   tanh: lanes with |x| < mend_tanh_tiny take x itself.
void const* vector_maths_entry(Op op, unsigned width) noexcept;

inline constexpr double reduction_small = 15.0;
inline constexpr double reduction_medium = 1e14;
inline constexpr double mend_huge = 0x1p512;
inline constexpr double mend_log1p_huge = 0x1p1000;
inline constexpr double mend_tanh_tiny = 0x1p-27;

}  // namespace vek::rt

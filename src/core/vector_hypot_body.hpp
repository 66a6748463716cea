#pragma once
// The one description of hypot that every width is built from: plain IEEE
// operations on whole lanes (no lane reads another), explicit fused
// multiply-adds, and no contraction (-ffp-contract=off), so a lane's bits are
// the same in a double, a 2-, 4- or 8-lane vector. Included only by the files
// built for an instruction set; everything here has internal linkage, so no
// copy built for a wider set can stand in for another file's.

#include <immintrin.h>

#include <type_traits>

namespace vek::rt::lanes {
namespace {

inline double fused(double a, double b, double c) { return __builtin_fma(a, b, c); }
inline double root(double a) { return __builtin_sqrt(a); }
inline double magnitude(double a) { return __builtin_fabs(a); }

#ifdef __AVX2__
inline __m128d fused(__m128d a, __m128d b, __m128d c) { return _mm_fmadd_pd(a, b, c); }
inline __m256d fused(__m256d a, __m256d b, __m256d c) { return _mm256_fmadd_pd(a, b, c); }
inline __m128d root(__m128d a) { return _mm_sqrt_pd(a); }
inline __m256d root(__m256d a) { return _mm256_sqrt_pd(a); }
#endif
#ifdef __AVX512F__
inline __m512d fused(__m512d a, __m512d b, __m512d c) { return _mm512_fmadd_pd(a, b, c); }
inline __m512d root(__m512d a) { return _mm512_sqrt_pd(a); }
#endif

/// The integers of a lane's bits: a 64-bit integer, or a vector of them.
template <class V>
using BitsOf = std::conditional_t<std::is_same_v<V, double>, long long, decltype(V{} < V{})>;

/// |a| of every lane: the sign bit cleared (NaN keeps its payload).
template <class V>
V magnitude(V a) {
    return __builtin_bit_cast(V, __builtin_bit_cast(BitsOf<V>, a) & 0x7fffffffffffffffLL);
}

template <class V>
V splat(double c) {
    if constexpr (std::is_same_v<V, double>)
        return c;
    else
        return V{} + c;
}

/// 1/sqrt(s) for normal s > 0 to within 2^-34 relative: a first guess from
/// the bits of s (about 3.5 correct bits) and three Newton steps, each of which
/// about doubles them. Plain multiplications rather than the square-root and
/// division units, which are several times slower per lane, and no
/// instruction that differs between instruction sets (reciprocal estimates).
template <class V>
V reciprocal_root(V s) {
    using Bits = BitsOf<V>;
    V y = __builtin_bit_cast(V, 0x5fe6eb50c7b537a9LL - (__builtin_bit_cast(Bits, s) >> 1));
    V half_s = s * splat<V>(0.5);
    for (int step = 0; step < 3; ++step) y = y * fused(-half_s, y * y, splat<V>(1.5));
    return y;
}

/// sqrt(x^2 + y^2) without overflow or underflow in between, as C99 Annex F
/// has it: +inf when either is infinite (even if the other is NaN), NaN when
/// either is NaN otherwise, |x| when y is zero.
///
/// With a = max(|x|, |y|) and b = min, both scaled by a power of two into a
/// range where their squares neither overflow nor lose bits that matter,
/// h = (a^2 + b^2) / sqrt(a^2 + b^2) is within 2^-34; the squares' exact
/// low parts (fused multiply-adds) give the residual a^2 + b^2 - h^2 to far
/// more than a double's precision, and one Newton step h + residual / 2h then
/// leaves only the final rounding (its own error is below 2^-60): within
/// 0.5 ulp plus a few hundredths, 1 ulp where the result is subnormal.
template <class V>
V hypot_lanes(V x, V y) {
    V ax = magnitude(x), ay = magnitude(y);
    auto x_larger = ax > ay;
    V a = x_larger ? ax : ay;
    V b = x_larger ? ay : ax;

    // Powers of two: scaling by them is exact (bar b's bits far below a's ulp).
    auto big = a > splat<V>(0x1p500);
    auto small = a < splat<V>(0x1p-500);
    V scale = big ? splat<V>(0x1p-600) : small ? splat<V>(0x1p600) : splat<V>(1.0);
    V unscale = big ? splat<V>(0x1p600) : small ? splat<V>(0x1p-600) : splat<V>(1.0);
    V as = a * scale, bs = b * scale;

    V a2 = as * as, a2_low = fused(as, as, -a2);
    V b2 = bs * bs, b2_low = fused(bs, bs, -b2);
    V s = a2 + b2;
    V inverse = reciprocal_root(s);
    V h = s * inverse;
    V h2 = h * h, h2_low = fused(h, h, -h2);
    // a2 - h2 is exact (h^2 lies between a^2 and 2a^2), and cancels b2.
    V residual = ((a2 - h2) + b2) + ((a2_low + b2_low) - h2_low);
    V r = fused(residual, inverse * splat<V>(0.5), h) * unscale;

    r = b == splat<V>(0.0) ? a : r;
    r = (x != x) | (y != y) ? x + y : r;
    V inf = splat<V>(__builtin_inf());
    return (ax == inf) | (ay == inf) ? inf : r;
}

}  // namespace
}  // namespace vek::rt::lanes

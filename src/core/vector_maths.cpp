#include "core/vector_maths.hpp"

#include "core/vector_hypot.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>

#ifdef VEK_HAVE_SLEEF

// SLEEF's header declares each path only when the translation unit is built
// for its instruction set; this file is built for the x86-64 baseline and
// calls the wider paths from functions built for them, so it declares them.
#define VEK_DECLARE_SLEEF(name, ulps, ...)                                      \
    extern "C" double Sleef_##name##d1_##ulps##purecfma(__VA_ARGS__(double));   \
    extern "C" __m128d Sleef_##name##d2_##ulps##avx2128(__VA_ARGS__(__m128d));  \
    extern "C" __m256d Sleef_##name##d4_##ulps##avx2(__VA_ARGS__(__m256d));     \
    extern "C" __m512d Sleef_##name##d8_##ulps##avx512f(__VA_ARGS__(__m512d));
#define VEK_ONE(t) t
#define VEK_TWO(t) t, t
VEK_DECLARE_SLEEF(sin, u10, VEK_ONE)
VEK_DECLARE_SLEEF(cos, u10, VEK_ONE)
VEK_DECLARE_SLEEF(tan, u10, VEK_ONE)
VEK_DECLARE_SLEEF(exp, u10, VEK_ONE)
VEK_DECLARE_SLEEF(log, u10, VEK_ONE)
VEK_DECLARE_SLEEF(log10, u10, VEK_ONE)
VEK_DECLARE_SLEEF(cbrt, u10, VEK_ONE)
VEK_DECLARE_SLEEF(asin, u10, VEK_ONE)
VEK_DECLARE_SLEEF(acos, u10, VEK_ONE)
VEK_DECLARE_SLEEF(atan, u10, VEK_ONE)
VEK_DECLARE_SLEEF(sinh, u10, VEK_ONE)
VEK_DECLARE_SLEEF(cosh, u10, VEK_ONE)
VEK_DECLARE_SLEEF(tanh, u10, VEK_ONE)
VEK_DECLARE_SLEEF(asinh, u10, VEK_ONE)
VEK_DECLARE_SLEEF(acosh, u10, VEK_ONE)
VEK_DECLARE_SLEEF(atanh, u10, VEK_ONE)
VEK_DECLARE_SLEEF(erf, u10, VEK_ONE)
VEK_DECLARE_SLEEF(log2, u10, VEK_ONE)
VEK_DECLARE_SLEEF(exp2, u10, VEK_ONE)
VEK_DECLARE_SLEEF(log1p, u10, VEK_ONE)
VEK_DECLARE_SLEEF(expm1, u10, VEK_ONE)
VEK_DECLARE_SLEEF(pow, u10, VEK_TWO)
VEK_DECLARE_SLEEF(atan2, u10, VEK_TWO)
#undef VEK_DECLARE_SLEEF
#undef VEK_ONE
#undef VEK_TWO

// No vector value is passed between code built for different instruction
// sets: each path passes them only to SLEEF's functions of its own set.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace vek::rt {
namespace {

// Each path loads `w` lanes, calls SLEEF once and stores `w` lanes. Only these
// functions are built for AVX2/AVX-512, and no vector value crosses a call of
// ours, so the rest of the library keeps the x86-64 baseline.
#define VEK_FMA [[gnu::target("avx2,fma")]]
#define VEK_AVX512 [[gnu::target("avx512f,avx2,fma")]]

#define VEK_RAW(name, ulps)                                                                   \
    {reinterpret_cast<void const*>(&Sleef_##name##d1_##ulps##purecfma),                       \
     reinterpret_cast<void const*>(&Sleef_##name##d2_##ulps##avx2128),                        \
     reinterpret_cast<void const*>(&Sleef_##name##d4_##ulps##avx2),                           \
     reinterpret_cast<void const*>(&Sleef_##name##d8_##ulps##avx512f)}

using UnaryCall = void (*)(double const*, double*);
using BinaryCall = void (*)(double const*, double const*, double*);

/// One function at widths 1, 2, 4 and 8.
template <class Call>
struct Paths {
    Call lanes1, lanes2, lanes4, lanes8;
    void const* raw[4];  ///< the library's own functions at 1, 2, 4, 8 lanes

    Call at(unsigned width) const { return width == 8 ? lanes8 : width == 4 ? lanes4 : width == 2 ? lanes2 : lanes1; }
};

#define VEK_UNARY_PATHS(name, ulps)                                                                 \
    VEK_FMA void name##_1(double const* x, double* y) { *y = Sleef_##name##d1_##ulps##purecfma(*x); } \
    VEK_FMA void name##_2(double const* x, double* y) {                                           \
        _mm_storeu_pd(y, Sleef_##name##d2_##ulps##avx2128(_mm_loadu_pd(x)));                      \
    }                                                                                             \
    VEK_FMA void name##_4(double const* x, double* y) {                                           \
        _mm256_storeu_pd(y, Sleef_##name##d4_##ulps##avx2(_mm256_loadu_pd(x)));                   \
    }                                                                                             \
    VEK_AVX512 void name##_8(double const* x, double* y) {                                        \
        _mm512_storeu_pd(y, Sleef_##name##d8_##ulps##avx512f(_mm512_loadu_pd(x)));               \
    }                                                                                             \
    Paths<UnaryCall> const name##_paths{name##_1, name##_2, name##_4, name##_8, VEK_RAW(name, ulps)};

#define VEK_BINARY_PATHS(name, ulps)                                                                \
    VEK_FMA void name##_1(double const* x, double const* z, double* y) {                            \
        *y = Sleef_##name##d1_##ulps##purecfma(*x, *z);                                             \
    }                                                                                               \
    VEK_FMA void name##_2(double const* x, double const* z, double* y) {                            \
        _mm_storeu_pd(y, Sleef_##name##d2_##ulps##avx2128(_mm_loadu_pd(x), _mm_loadu_pd(z)));       \
    }                                                                                               \
    VEK_FMA void name##_4(double const* x, double const* z, double* y) {                            \
        _mm256_storeu_pd(y, Sleef_##name##d4_##ulps##avx2(_mm256_loadu_pd(x), _mm256_loadu_pd(z))); \
    }                                                                                               \
    VEK_AVX512 void name##_8(double const* x, double const* z, double* y) {                         \
        _mm512_storeu_pd(y, Sleef_##name##d8_##ulps##avx512f(_mm512_loadu_pd(x), _mm512_loadu_pd(z))); \
    }                                                                                               \
    Paths<BinaryCall> const name##_paths{name##_1, name##_2, name##_4, name##_8, VEK_RAW(name, ulps)};

VEK_UNARY_PATHS(sin, u10)
VEK_UNARY_PATHS(cos, u10)
VEK_UNARY_PATHS(tan, u10)
VEK_UNARY_PATHS(exp, u10)
VEK_UNARY_PATHS(log, u10)
VEK_UNARY_PATHS(log10, u10)
VEK_UNARY_PATHS(cbrt, u10)
VEK_UNARY_PATHS(asin, u10)
VEK_UNARY_PATHS(acos, u10)
VEK_UNARY_PATHS(atan, u10)
VEK_UNARY_PATHS(sinh, u10)
VEK_UNARY_PATHS(cosh, u10)
VEK_UNARY_PATHS(tanh, u10)
VEK_UNARY_PATHS(asinh, u10)
VEK_UNARY_PATHS(acosh, u10)
VEK_UNARY_PATHS(atanh, u10)
VEK_UNARY_PATHS(erf, u10)
VEK_UNARY_PATHS(log2, u10)
VEK_UNARY_PATHS(exp2, u10)
VEK_UNARY_PATHS(log1p, u10)
VEK_UNARY_PATHS(expm1, u10)
VEK_BINARY_PATHS(pow, u10)
VEK_BINARY_PATHS(atan2, u10)

// hypot is our own (core/vector_hypot): the library's 0.5-ulp one costs four
// times libmvec's, and one Newton step on an fma-exact residual is within
// 1 ulp for far less.
VEK_FMA void hypot_1(double const* x, double const* z, double* y) { *y = lanes::hypot_1(*x, *z); }
VEK_FMA void hypot_2(double const* x, double const* z, double* y) {
    _mm_storeu_pd(y, lanes::hypot_2(_mm_loadu_pd(x), _mm_loadu_pd(z)));
}
VEK_FMA void hypot_4(double const* x, double const* z, double* y) {
    _mm256_storeu_pd(y, lanes::hypot_4(_mm256_loadu_pd(x), _mm256_loadu_pd(z)));
}
VEK_AVX512 void hypot_8(double const* x, double const* z, double* y) {
    _mm512_storeu_pd(y, lanes::hypot_8(_mm512_loadu_pd(x), _mm512_loadu_pd(z)));
}
Paths<BinaryCall> const hypot_paths{hypot_1, hypot_2, hypot_4, hypot_8,
                                    {reinterpret_cast<void const*>(&lanes::hypot_1),
                                     reinterpret_cast<void const*>(&lanes::hypot_2),
                                     reinterpret_cast<void const*>(&lanes::hypot_4),
                                     reinterpret_cast<void const*>(&lanes::hypot_8)}};

#undef VEK_UNARY_PATHS
#undef VEK_BINARY_PATHS
#undef VEK_RAW

Paths<UnaryCall> const* unary_paths(Op op) noexcept {
    switch (op) {
        case Op::sin: return &sin_paths;
        case Op::cos: return &cos_paths;
        case Op::tan: return &tan_paths;
        case Op::exp: return &exp_paths;
        case Op::log: return &log_paths;
        case Op::log10: return &log10_paths;
        case Op::cbrt: return &cbrt_paths;
        case Op::asin: return &asin_paths;
        case Op::acos: return &acos_paths;
        case Op::atan: return &atan_paths;
        case Op::sinh: return &sinh_paths;
        case Op::cosh: return &cosh_paths;
        case Op::tanh: return &tanh_paths;
        case Op::asinh: return &asinh_paths;
        case Op::acosh: return &acosh_paths;
        case Op::atanh: return &atanh_paths;
        case Op::erf: return &erf_paths;
        case Op::log2: return &log2_paths;
        case Op::exp2: return &exp2_paths;
        case Op::log1p: return &log1p_paths;
        case Op::expm1: return &expm1_paths;
        default: return nullptr;
    }
}

Paths<BinaryCall> const* binary_paths(Op op) noexcept {
    switch (op) {
        case Op::pow: return &pow_paths;
        case Op::atan2: return &atan2_paths;
        case Op::hypot: return &hypot_paths;
        default: return nullptr;
    }
}

constexpr unsigned max_width = 8;

/// The trigonometric functions reduce their argument in one of three ways
/// chosen per call: the fast one when every lane is below 15 in magnitude,
/// a medium one when every lane is below 1e14, else the slow one (NaN counts
/// as large). Each gives different bits for the same lane, so a lane's class is
/// the reduction it gets alone.
unsigned reduction_class(double x) {
    double m = std::fabs(x);
    return m < reduction_small ? 0 : m < reduction_medium ? 1 : 2;
}

/// A value of each class, standing in for the lanes of other classes.
constexpr double class_stand_in[3] = {0.0, 16.0, 1e15};

/// log(2x) for x >= 2^512, where asinh(x) and acosh(x) equal it to within
/// 2^-1024 relative; the doubling is exact below 2^1023.
VEK_FMA double log_of_twice(double x) {
    if (x < 0x1p1023) return Sleef_logd1_u10purecfma(2.0 * x);
    return Sleef_logd1_u10purecfma(x) + 0x1.62e42fefa39efp-1;  // + ln 2
}

/// The mends of the header for one lane, whose library result is `y`.
double mended(Op op, double x, double y) {
    switch (op) {
        case Op::asinh: return std::fabs(x) >= mend_huge ? std::copysign(log_of_twice(std::fabs(x)), x) : y;
        case Op::acosh: return x >= mend_huge ? log_of_twice(x) : y;
        // SLEEF's log1p overflows from about 1e307; above 2^53, x + 1 rounds
        // to x and log1p(x) = log(x) + 1/x - ... is log(x) to within 2^-53 ulp.
        case Op::log1p: return x >= mend_log1p_huge ? Sleef_logd1_u10purecfma(x) : y;
        // tanh(x) = x (1 - x^2/3 + ...) is x to within 0.1 ulp below 2^-27,
        // where SLEEF's is up to 2 ulps off.
        case Op::tanh: return std::fabs(x) < mend_tanh_tiny ? x : y;
        default: return y;
    }
}

/// One call of `w` lanes, with the mends of the header applied.
void call_lanes(Op op, UnaryCall f, unsigned w, double const* x, double* y) {
    if (op == Op::sin || op == Op::cos || op == Op::tan) {
        unsigned classes[max_width], present = 0;
        for (unsigned l = 0; l < w; ++l) present |= 1u << (classes[l] = reduction_class(x[l]));
        if (present & (present - 1)) {
            // One call per class present, each with the other lanes stood in for.
            double part[max_width], result[max_width];
            for (unsigned c = 0; c < 3; ++c) {
                if (!(present & (1u << c))) continue;
                for (unsigned l = 0; l < w; ++l) part[l] = classes[l] == c ? x[l] : class_stand_in[c];
                f(part, result);
                for (unsigned l = 0; l < w; ++l)
                    if (classes[l] == c) y[l] = result[l];
            }
            return;
        }
    }
    if (op == Op::asinh || op == Op::acosh || op == Op::log1p || op == Op::tanh) {
        // The mends read the arguments after the call, and y may be x.
        double argument[max_width];
        std::copy_n(x, w, argument);
        f(argument, y);
        for (unsigned l = 0; l < w; ++l) y[l] = mended(op, argument[l], y[l]);
        return;
    }
    f(x, y);
}

unsigned chosen_width(unsigned width) {
    unsigned widest = vector_maths_width();
    return width == 0 || width > widest ? widest : width;
}

/// Copies lanes [start, start + live) of `column` into `w` lanes, repeating the
/// last live value: a repeat is on the same side of every bound as a live lane,
/// so padding never changes the live lanes' bits.
void load_lanes(double const* column, std::size_t start, std::size_t live, unsigned w, double* lanes) {
    std::copy_n(column + start, live, lanes);
    std::fill(lanes + live, lanes + w, column[start + live - 1]);
}

}  // namespace


unsigned vector_maths_width() noexcept {
    static unsigned const width = [] {
        __builtin_cpu_init();
        if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return 0u;
        return __builtin_cpu_supports("avx512f") ? 8u : 4u;
    }();
    return width;
}

double vector_unary_one(Op op, double x) noexcept {
    auto f = reinterpret_cast<double (*)(double)>(unary_paths(op)->raw[0]);
    return mended(op, x, f(x));
}

double vector_binary_one(Op op, double x, double y) noexcept {
    return reinterpret_cast<double (*)(double, double)>(binary_paths(op)->raw[0])(x, y);
}

void const* vector_maths_entry(Op op, unsigned width) noexcept {
    if (width == 0 || width > vector_maths_width() || (width & (width - 1)) || width > max_width) return nullptr;
    unsigned at = static_cast<unsigned>(std::countr_zero(width));
    if (auto const* u = unary_paths(op)) return u->raw[at];
    if (auto const* b = binary_paths(op)) return b->raw[at];
    return nullptr;
}

void vector_unary(Op op, double const* a, double* out, std::size_t n, unsigned width) noexcept {
    unsigned w = chosen_width(width);
    UnaryCall f = unary_paths(op)->at(w);
    // Whole pieces straight from and to the columns; only the last, partial
    // one through padded lanes.
    std::size_t whole = n - n % w;
    for (std::size_t i = 0; i < whole; i += w) call_lanes(op, f, w, a + i, out + i);
    if (whole == n) return;
    double x[max_width], y[max_width];
    load_lanes(a, whole, n - whole, w, x);
    call_lanes(op, f, w, x, y);
    std::copy_n(y, n - whole, out + whole);
}

void vector_binary(Op op, double const* a, double const* b, double* out, std::size_t n, unsigned width) noexcept {
    unsigned w = chosen_width(width);
    BinaryCall f = binary_paths(op)->at(w);
    std::size_t whole = n - n % w;
    for (std::size_t i = 0; i < whole; i += w) f(a + i, b + i, out + i);
    if (whole == n) return;
    double x[max_width], z[max_width], y[max_width];
    load_lanes(a, whole, n - whole, w, x);
    load_lanes(b, whole, n - whole, w, z);
    f(x, z, y);
    std::copy_n(y, n - whole, out + whole);
}

}  // namespace vek::rt

#else  // no SLEEF in this build: the functions never run (width 0)

namespace vek::rt {

unsigned vector_maths_width() noexcept { return 0; }

void const* vector_maths_entry(Op, unsigned) noexcept { return nullptr; }

double vector_unary_one(Op op, double x) noexcept { return apply_unary(op, x); }

double vector_binary_one(Op op, double x, double y) noexcept { return apply_binary(op, x, y); }

void vector_unary(Op op, double const* a, double* out, std::size_t n, unsigned) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = apply_unary(op, a[i]);
}

void vector_binary(Op op, double const* a, double const* b, double* out, std::size_t n, unsigned) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = apply_binary(op, a[i], b[i]);
}

}  // namespace vek::rt

#endif

namespace vek::rt {

bool has_vector_maths(Op op) noexcept {
    switch (op) {
        case Op::sin: case Op::cos: case Op::tan: case Op::exp: case Op::log: case Op::log10: case Op::cbrt:
        case Op::asin: case Op::acos: case Op::atan: case Op::sinh: case Op::cosh: case Op::tanh: case Op::asinh:
        case Op::acosh: case Op::atanh: case Op::erf: case Op::log2: case Op::exp2: case Op::log1p: case Op::expm1:
        case Op::pow: case Op::atan2: case Op::hypot: return true;
        default: return false;
    }
}

}  // namespace vek::rt

// SLEEF's 1-ulp functions on this host: does each function give the same bits
// on every instruction-set path, and what does a value cost on each path
// against libm once per value and glibc's vector functions (libmvec)?
//
// SLEEF builds every function twice: one family uses fused multiply-adds
// (scalar purecfma, avx2128, avx2, avx512f), the other never does (scalar
// purec, sse2, sse4, avx, avx512fnofma). The table says, per function, whether
// each family agrees with itself across widths, and whether the two agree.
//
// Built and run by benchmarks/vector_maths.py:
//   c++ -O2 -std=c++20 -mavx512f -mfma benchmarks/sleef_paths.cpp -lsleef -lmvec -lm

#include <immintrin.h>
#include <sleef.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" {
// The names follow the x86-64 vector function ABI: e for AVX-512, N for unmasked, 8 for the lanes
// and one v per vector argument, which is why pow, atan2 and hypot carry vv. C linkage keeps them
// unmangled so that they resolve against libmvec.
__m512d _ZGVeN8v_sin(__m512d);
__m512d _ZGVeN8v_cos(__m512d);
__m512d _ZGVeN8v_exp(__m512d);
__m512d _ZGVeN8v_tan(__m512d);
__m512d _ZGVeN8v_log(__m512d);
__m512d _ZGVeN8v_log10(__m512d);
__m512d _ZGVeN8v_cbrt(__m512d);
__m512d _ZGVeN8v_asin(__m512d);
__m512d _ZGVeN8v_acos(__m512d);
__m512d _ZGVeN8v_atan(__m512d);
__m512d _ZGVeN8v_sinh(__m512d);
__m512d _ZGVeN8v_cosh(__m512d);
__m512d _ZGVeN8v_tanh(__m512d);
__m512d _ZGVeN8v_asinh(__m512d);
__m512d _ZGVeN8v_acosh(__m512d);
__m512d _ZGVeN8v_atanh(__m512d);
__m512d _ZGVeN8v_erf(__m512d);
__m512d _ZGVeN8v_exp2(__m512d);
__m512d _ZGVeN8v_log2(__m512d);
__m512d _ZGVeN8v_log1p(__m512d);
__m512d _ZGVeN8v_expm1(__m512d);
__m512d _ZGVeN8vv_pow(__m512d, __m512d);
__m512d _ZGVeN8vv_atan2(__m512d, __m512d);
__m512d _ZGVeN8vv_hypot(__m512d, __m512d);
}

namespace {

using Clock = std::chrono::steady_clock;
// Must stay a multiple of 8: the vector loops below step by 2, 4 or 8 with no scalar tail, and any
// other count would make the last step read and write past the end of the arrays.
constexpr std::size_t count = 1 << 16;

// Arguments over a function's whole domain: magnitudes log-uniform between
// 2^lo and 2^hi, negative with probability `negative`, plus `offset`.
std::vector<double> arguments(std::mt19937_64& rng, double lo, double hi, double negative, double offset,
                              double cap = HUGE_VAL) {
    std::uniform_real_distribution<double> e(lo, hi), u(0, 1);
    std::vector<double> v(count);
    for (auto& x : v) {
        // The cap bounds the magnitude, before the sign and the offset are applied. An exponent of
        // -1074 gives the smallest subnormal.
        x = std::min(std::exp2(e(rng)), cap);
        if (u(rng) < negative) x = -x;
        // With an offset of 1, magnitudes far below 2^-53 are absorbed, so 1 + 2^-60 is exactly 1
        // and acosh also meets the edge of its domain.
        x += offset;
    }
    return v;
}

// One way to compute a function over an array. Unary and binary functions share the signature (x,
// z, y, n); the unary ones ignore z.
struct Path {
    char const* name;
    int family;  // 0 libm, 1 with FMA, 2 without FMA, 3 libmvec
    void (*run)(double const*, double const*, double*, std::size_t);
};

// Times f five times and keeps the shortest run, the one least disturbed by other work on the
// host.
template <class F> double seconds(F&& f) {
    double best = 1e30;
    for (int r = 0; r < 5; ++r) {
        auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

// Counts the positions whose bits differ, without stopping at the first. Comparing bytes rather
// than values tells +0 from -0 and takes two NaNs as equal only if their payloads match. b must be
// at least as long as a.
bool same_bits(std::vector<double> const& a, std::vector<double> const& b, std::size_t* differ) {
    *differ = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0) ++*differ;
    return *differ == 0;
}

}  // namespace

// One path of a unary function: W lanes per call through vector type V.
#define U1(F) [](double const* x, double const*, double* y, std::size_t n) { for (std::size_t i = 0; i < n; ++i) y[i] = F(x[i]); }
// The vector forms use unaligned loads and stores, since a std::vector<double> does not promise
// 32- or 64-byte alignment.
#define U2(F) [](double const* x, double const*, double* y, std::size_t n) { for (std::size_t i = 0; i < n; i += 2) _mm_storeu_pd(y + i, F(_mm_loadu_pd(x + i))); }
#define U4(F) [](double const* x, double const*, double* y, std::size_t n) { for (std::size_t i = 0; i < n; i += 4) _mm256_storeu_pd(y + i, F(_mm256_loadu_pd(x + i))); }
#define U8(F) [](double const* x, double const*, double* y, std::size_t n) { for (std::size_t i = 0; i < n; i += 8) _mm512_storeu_pd(y + i, F(_mm512_loadu_pd(x + i))); }
// The binary forms take their second operand from z at the same index.
#define B1(F) [](double const* x, double const* z, double* y, std::size_t n) { for (std::size_t i = 0; i < n; ++i) y[i] = F(x[i], z[i]); }
#define B2(F) [](double const* x, double const* z, double* y, std::size_t n) { for (std::size_t i = 0; i < n; i += 2) _mm_storeu_pd(y + i, F(_mm_loadu_pd(x + i), _mm_loadu_pd(z + i))); }
#define B4(F) [](double const* x, double const* z, double* y, std::size_t n) { for (std::size_t i = 0; i < n; i += 4) _mm256_storeu_pd(y + i, F(_mm256_loadu_pd(x + i), _mm256_loadu_pd(z + i))); }
#define B8(F) [](double const* x, double const* z, double* y, std::size_t n) { for (std::size_t i = 0; i < n; i += 8) _mm512_storeu_pd(y + i, F(_mm512_loadu_pd(x + i), _mm512_loadu_pd(z + i))); }

// Builds the ten paths of one function by pasting names: K is U or B, f the libmvec suffix and u
// the SLEEF accuracy tag. PATHS(U, sin, _sin, u10) yields _ZGVeN8v_sin and Sleef_sind4_u10avx2,
// among others. The order is fixed, because main picks results by position: 0 libm, 1 libmvec, 2
// to 5 with FMA, 6 to 9 without.
#define PATHS(K, libm, f, u)                                                              \
    std::vector<Path> {                                                                   \
        {"libm", 0, K##1(libm)}, {"libmvec8", 3, K##8(_ZGVeN8v##f)},                      \
        {"fma1", 1, K##1(Sleef_##libm##d1_##u##purecfma)},                                \
        {"fma2", 1, K##2(Sleef_##libm##d2_##u##avx2128)},                                 \
        {"fma4", 1, K##4(Sleef_##libm##d4_##u##avx2)},                                    \
        {"fma8", 1, K##8(Sleef_##libm##d8_##u##avx512f)},                                 \
        {"plain1", 2, K##1(Sleef_##libm##d1_##u##purec)},                                 \
        {"plain2", 2, K##2(Sleef_##libm##d2_##u##sse2)},                                  \
        {"plain4", 2, K##4(Sleef_##libm##d4_##u##avx)},                                   \
        {"plain8", 2, K##8(Sleef_##libm##d8_##u##avx512fnofma)},                          \
    }

int main() {
    std::mt19937_64 rng(20261216);
    // A domain: exponent range of the magnitudes, share of negative values,
    // offset and cap. Bits are compared over the whole domain; throughput is
    // timed on everyday magnitudes (2^-6 to 2^3), where subnormal operands and
    // huge trigonometric arguments do not dominate.
    struct Domain {
        double lo, hi, negative, offset = 0, cap = HUGE_VAL;
        std::vector<double> whole(std::mt19937_64& r) const { return arguments(r, lo, hi, negative, offset, cap); }
        // Narrows the domain instead of replacing it, so arguments stay valid: unit keeps its
        // upper exponent 0 and gives magnitudes from 2^-6 to 1, never above what asin accepts.
        std::vector<double> everyday(std::mt19937_64& r) const {
            return arguments(r, std::max(lo, -6.0), std::min(hi, 3.0), negative, offset, cap);
        }
    };
    // The upper exponent 1023.9 stays just below overflow. For expo, 2^9.47 is about 709.2 and the
    // cap trims it to 709, below the 709.78 or so where exp overflows.
    Domain const full{-1074, 1023.9, 0.5}, positive{-1074, 1023.9, 0}, unit{-1074, 0, 0.5, 0, 1.0},
        hyper{-1074, 9.47, 0.5, 0, 710.0}, expo{-1074, 9.47, 0.5, 0, 709.0}, above1{-60, 1023.9, 0, 1.0, 1e308},
        small_exponent{-40, 10, 0.5};

    struct Case {
        char const* name;
        Domain dx, dz;
        std::vector<Path> paths;
        // x and z span the whole domain and are compared bit for bit; tx and tz hold the everyday
        // values and are only timed.
        std::vector<double> x{}, z{}, tx{}, tz{};
    };
    // Second domain of the unary functions: 2^0 capped at 0, so a column of zeros that their paths
    // never read.
    Domain const none{0, 0, 0, 0, 0};
    std::vector<Case> cases;
    cases.push_back({"sin", full, none, PATHS(U, sin, _sin, u10)});
    cases.push_back({"cos", full, none, PATHS(U, cos, _cos, u10)});
    cases.push_back({"tan", full, none, PATHS(U, tan, _tan, u10)});
    cases.push_back({"exp", expo, none, PATHS(U, exp, _exp, u10)});
    cases.push_back({"log", positive, none, PATHS(U, log, _log, u10)});
    cases.push_back({"log10", positive, none, PATHS(U, log10, _log10, u10)});
    cases.push_back({"cbrt", full, none, PATHS(U, cbrt, _cbrt, u10)});
    cases.push_back({"asin", unit, none, PATHS(U, asin, _asin, u10)});
    cases.push_back({"acos", unit, none, PATHS(U, acos, _acos, u10)});
    cases.push_back({"atan", full, none, PATHS(U, atan, _atan, u10)});
    cases.push_back({"sinh", hyper, none, PATHS(U, sinh, _sinh, u10)});
    cases.push_back({"cosh", hyper, none, PATHS(U, cosh, _cosh, u10)});
    cases.push_back({"tanh", hyper, none, PATHS(U, tanh, _tanh, u10)});
    cases.push_back({"asinh", full, none, PATHS(U, asinh, _asinh, u10)});
    cases.push_back({"acosh", above1, none, PATHS(U, acosh, _acosh, u10)});
    cases.push_back({"atanh", unit, none, PATHS(U, atanh, _atanh, u10)});
    cases.push_back({"erf", hyper, none, PATHS(U, erf, _erf, u10)});
    cases.push_back({"exp2", expo, none, PATHS(U, exp2, _exp2, u10)});
    cases.push_back({"log2", positive, none, PATHS(U, log2, _log2, u10)});
    cases.push_back({"log1p", positive, none, PATHS(U, log1p, _log1p, u10)});
    cases.push_back({"expm1", expo, none, PATHS(U, expm1, _expm1, u10)});
    // Binary functions take the B loops, and their suffix starts with v to complete the vv of the
    // libmvec name.
    cases.push_back({"pow", positive, small_exponent, PATHS(B, pow, v_pow, u10)});
    cases.push_back({"atan2", full, full, PATHS(B, atan2, v_atan2, u10)});
    // SLEEF offers hypot at u05 rather than u10.
    cases.push_back({"hypot", full, full, PATHS(B, hypot, v_hypot, u05)});
    for (auto& c : cases) {
        // All cases draw from one generator in turn, so adding or moving a case changes the
        // arguments of those after it.
        c.x = c.dx.whole(rng), c.tx = c.dx.everyday(rng);
        c.z = c.dz.whole(rng), c.tz = c.dz.everyday(rng);
    }

    std::printf("%-6s", "fn");
    // The first case supplies the headings for every row, which holds because all cases list their
    // paths in the same order.
    for (auto& p : cases[0].paths) std::printf(" %9s", p.name);
    std::printf("  | fma paths agree | plain paths agree | fma = plain | fma1 = libm\n");
    std::vector<double> y(count);
    for (auto& c : cases) {
        std::printf("%-6s", c.name);
        std::vector<std::vector<double>> out;
        for (auto& p : c.paths) {
            // Every path is executed, so the host needs AVX-512F and FMA.
            p.run(c.x.data(), c.z.data(), y.data(), count);
            // Keeps a copy of the whole-domain results before the timed runs overwrite y.
            out.push_back(y);
            double s = seconds([&] { p.run(c.tx.data(), c.tz.data(), y.data(), count); });
            // Values per nanosecond: 65536 values in 32.768 microseconds print as 2.000.
            std::printf(" %9.3f", count / s * 1e-9);
        }
        std::size_t d = 0, worst_fma = 0, worst_plain = 0;
        // Compares each wider path with its family's scalar one and keeps the largest count for a
        // single width, not the sum. Zero means that all four widths agree.
        for (std::size_t i = 3; i <= 5; ++i) same_bits(out[2], out[i], &d), worst_fma = std::max(worst_fma, d);
        for (std::size_t i = 7; i <= 9; ++i) same_bits(out[6], out[i], &d), worst_plain = std::max(worst_plain, d);
        std::size_t cross = 0, libm = 0;
        // Only the scalar paths are compared across families, so this speaks for the other widths
        // only where both counts above are zero.
        same_bits(out[2], out[6], &cross);
        same_bits(out[2], out[0], &libm);
        std::printf("  | %15zu | %17zu | %11zu | %zu\n", worst_fma, worst_plain, cross, libm);
    }
    std::printf("(throughput in values per ns; last columns: values of %zu whose bits differ)\n", count);
}

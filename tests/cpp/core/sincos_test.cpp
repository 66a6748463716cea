// Kernels and batch mode compute a sin and a cos of one operand with one
// call of libm's sincos, and must still give the bits of libm's sin and cos,
// which the other forms of the interpreter call. That holds only while the C
// library computes all three alike; this test fails on a library where it
// does not.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>

#include "core/ops.hpp"

namespace vek::rt {
namespace {

// Through a volatile pointer, so that the compiler calls the library's own
// sincos and does not expand it into anything else.
void (*volatile library_sincos)(double, double*, double*) = &::sincos;

struct Mismatch {
    std::uint64_t count = 0;
    double first = 0.0;

    void check(double x) {
        double s, c;
        library_sincos(x, &s, &c);
        if (std::bit_cast<std::uint64_t>(s) == std::bit_cast<std::uint64_t>(apply_unary(Op::sin, x)) &&
            std::bit_cast<std::uint64_t>(c) == std::bit_cast<std::uint64_t>(apply_unary(Op::cos, x)))
            return;
        if (count++ == 0) first = x;
    }
};

TEST(Sincos, GivesTheBitsOfSinAndCos) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    Mismatch m;
    for (double x : {0.0, -0.0, inf, -inf, nan, -nan, 4.9e-324, -4.9e-324, 2.2250738585072014e-308,
                     std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(), 1e22, -1e300,
                     0x1p1023, std::numbers::pi / 2, std::numbers::pi, 105414350.0, 0x1.fffffffffffffp1023})
        m.check(x);
    std::mt19937_64 random(20);
    // Uniform bit patterns: magnitudes log-uniform over the whole range, both
    // signs, subnormals and NaNs of every payload among them.
    for (int i = 0; i < 8'000'000; ++i) m.check(std::bit_cast<double>(random()));
    // The usual range, where the reductions switch between their paths.
    std::uniform_real_distribution<double> moderate(-1e6, 1e6);
    for (int i = 0; i < 1'000'000; ++i) m.check(moderate(random));
    // Next to multiples of pi/2, where the reduced argument nearly cancels.
    for (std::int64_t k = -300'000; k <= 300'000; ++k) {
        double x = static_cast<double>(k) * (std::numbers::pi / 2);
        m.check(x);
        m.check(std::nextafter(x, inf));
        m.check(std::nextafter(x, -inf));
    }
    // Huge multiples, reduced by the slow path.
    for (int i = 0; i < 200'000; ++i) {
        double x = static_cast<double>(random() >> 11) * (std::numbers::pi / 2) * 0x1p40;
        m.check(x);
        m.check(std::nextafter(x, 0.0));
    }
    // Subnormals of both signs.
    for (int i = 0; i < 200'000; ++i) m.check(std::bit_cast<double>(random() & 0x800f'ffff'ffff'ffffULL));
    EXPECT_EQ(m.count, 0u) << "first argument where sincos differs from sin and cos: " << std::hexfloat << m.first;
}

}  // namespace
}  // namespace vek::rt

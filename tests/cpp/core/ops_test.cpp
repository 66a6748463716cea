/*
 * Holds the operation table and the scalar functions behind it to exact results. The table test
 * pins the number of entries, the arity of ranges of codes and the point where added codes begin;
 * the others feed edge cases to apply_unary, apply_binary, select_value and integer_power. Many
 * results are compared through same_bits, because plain equality would accept a zero of the wrong
 * sign and reject a correct NaN.
 */
#include "core/ops.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vek::rt {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Two NaNs count as equal whatever their sign or payload; other pairs must match in value and in
// the sign of zero.
bool same_bits(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return a == b && std::signbit(a) == std::signbit(b);
}

TEST(Ops, TableShape) {
    EXPECT_EQ(op_table.size(), 45u);
    EXPECT_EQ(info(Op::constant).name, "constant");
    EXPECT_EQ(info(Op::constant).display, "const");
    EXPECT_EQ(info(Op::neg).display, "-");
    EXPECT_EQ(info(Op::le).display, "<=");
    EXPECT_EQ(arity(Op::select), 3u);
    // Codes 3 to 23 take one operand and 24 to 33 take two, which leaves 34 for select, just
    // before first_extended_op.
    for (unsigned i = 3; i <= 23; ++i) EXPECT_EQ(op_table[i].arity, 1u) << op_table[i].name;
    for (unsigned i = 24; i <= 33; ++i) EXPECT_EQ(op_table[i].arity, 2u) << op_table[i].name;
    // Added codes come after select, so that stored codes 0 to 34 keep their meaning.
    EXPECT_EQ(unsigned(first_extended_op), 35u);
    EXPECT_EQ(info(Op::round).name, "round");
    EXPECT_EQ(arity(Op::mod), 2u);
    EXPECT_EQ(arity(Op::expm1), 1u);
}

// One row of expected results; rows for one-operand operations set y to 0 and it is not read.
struct Case {
    Op op;
    double x, y, expected;
};

TEST(Ops, SignedZerosNaNAndComparisons) {
    Case const cases[] = {
        {Op::max, +0.0, -0.0, +0.0}, {Op::max, -0.0, +0.0, +0.0}, {Op::max, -0.0, -0.0, -0.0},
        {Op::min, +0.0, -0.0, -0.0}, {Op::min, -0.0, +0.0, -0.0}, {Op::min, +0.0, +0.0, +0.0},
        {Op::max, nan, 1.0, nan},    {Op::max, 1.0, nan, nan},    {Op::min, nan, 1.0, nan},
        {Op::max, 2.0, 3.0, 3.0},    {Op::min, 2.0, 3.0, 2.0},    {Op::lt, nan, 1.0, 0.0},
        {Op::le, nan, nan, 0.0},     {Op::lt, 1.0, 2.0, 1.0},     {Op::le, 2.0, 2.0, 1.0},
        {Op::lt, 2.0, 2.0, 0.0},     {Op::div, 1.0, 0.0, INFINITY}, {Op::div, -1.0, 0.0, -INFINITY},
        {Op::atan2, 1.0, 0.0, std::atan2(1.0, 0.0)}, {Op::pow, 0.0, -1.0, INFINITY},
    };
    for (auto const& c : cases)
        EXPECT_PRED2(same_bits, apply_binary(c.op, c.x, c.y), c.expected)
            << info(c.op).name << "(" << c.x << ", " << c.y << ")";
}

TEST(Ops, UnaryEdgeCases) {
    // Both zeros give +0, so sign drops the sign of a negative zero, whereas NaN passes through.
    EXPECT_PRED2(same_bits, apply_unary(Op::sign, -0.0), +0.0);
    EXPECT_PRED2(same_bits, apply_unary(Op::sign, +0.0), +0.0);
    EXPECT_PRED2(same_bits, apply_unary(Op::sign, nan), nan);
    EXPECT_EQ(apply_unary(Op::sign, -3.0), -1.0);
    EXPECT_PRED2(same_bits, apply_unary(Op::abs, -0.0), +0.0);
    EXPECT_PRED2(same_bits, apply_unary(Op::neg, 0.0), -0.0);
    EXPECT_PRED2(same_bits, apply_unary(Op::log, -1.0), nan);
    EXPECT_EQ(apply_unary(Op::erf, 0.5), std::erf(0.5));
}

TEST(Ops, WrongArityGivesZero) {
    // An operation of another arity yields +0 with no error, so the caller has to check the arity
    // itself.
    for (Op op : {Op::constant, Op::var, Op::seed, Op::add, Op::select})
        EXPECT_PRED2(same_bits, apply_unary(op, 2.0), 0.0);
    for (Op op : {Op::constant, Op::neg, Op::erf, Op::select})
        EXPECT_PRED2(same_bits, apply_binary(op, 2.0, 3.0), 0.0);
}

TEST(Ops, SelectRule) {
    EXPECT_EQ(select_value(nan, 1.0, 2.0), 1.0);
    EXPECT_EQ(select_value(-0.0, 1.0, 2.0), 2.0);
    EXPECT_EQ(select_value(0.0, 1.0, 2.0), 2.0);
    EXPECT_EQ(select_value(-5.0, 1.0, 2.0), 1.0);
}

// Rounding as NumPy rounds (halves to even), and the remainders: fmod keeps
// the sign of x, mod takes the sign of y, a zero remainder included.
TEST(Ops, PiecewiseConstantAndRemainders) {
    // The last row is 2^52 + 1, where doubles are spaced 1 apart. Rounding by adding 0.5 would hit
    // a tie and move it to 2^52 + 2, so it must come back unchanged.
    Case const unary_cases[] = {
        {Op::floor, -0.5, 0, -1.0},   {Op::ceil, -0.5, 0, -0.0},   {Op::trunc, -2.7, 0, -2.0},
        {Op::round, 0.5, 0, 0.0},     {Op::round, 1.5, 0, 2.0},    {Op::round, 2.5, 0, 2.0},
        {Op::round, -0.5, 0, -0.0},   {Op::round, -2.5, 0, -2.0},  {Op::floor, nan, 0, nan},
        {Op::ceil, INFINITY, 0, INFINITY}, {Op::round, 4503599627370497.0, 0, 4503599627370497.0},
    };
    for (auto const& c : unary_cases)
        EXPECT_PRED2(same_bits, apply_unary(c.op, c.x), c.expected) << info(c.op).name << "(" << c.x << ")";
    // For -7 and 3, fmod leaves -1 and mod shifts it by the divisor to 2. For -1e-300 and 1 the
    // same shift rounds to 1.0, so the result of mod can equal the divisor.
    Case const binary_cases[] = {
        {Op::fmod, 7.0, 3.0, 1.0},    {Op::fmod, -7.0, 3.0, -1.0}, {Op::fmod, 7.0, -3.0, 1.0},
        {Op::mod, 7.0, 3.0, 1.0},     {Op::mod, -7.0, 3.0, 2.0},   {Op::mod, 7.0, -3.0, -2.0},
        {Op::mod, -7.0, -3.0, -1.0},  {Op::mod, 6.0, -3.0, -0.0},  {Op::mod, -6.0, 3.0, 0.0},
        {Op::mod, 1.0, 0.0, nan},     {Op::fmod, 1.0, 0.0, nan},   {Op::mod, INFINITY, 2.0, nan},
        {Op::mod, -1e-300, 1.0, 1.0}, {Op::mod, 5.5, 1.0, 0.5},
    };
    for (auto const& c : binary_cases)
        EXPECT_PRED2(same_bits, apply_binary(c.op, c.x, c.y), c.expected)
            << info(c.op).name << "(" << c.x << ", " << c.y << ")";
}

// Which constant exponents make products, and the order of those products.
TEST(Ops, IntegerPowers) {
    struct Exponent {
        double y;
        int n;
    };
    // A result of 0 means that no product is made: 32 and -32 still qualify, while 33, fractions,
    // zero, NaN and infinity do not.
    for (auto [y, n] : {Exponent{4.0, 4}, {-3.0, -3}, {32.0, 32}, {-32.0, -32}, {33.0, 0}, {2.5, 0},
                        {-0.0, 0}, {nan, 0}, {INFINITY, 0}, {1e10, 0}})
        EXPECT_EQ(product_exponent(y), n) << y;
    double const x = 1.1;
    // Floating-point multiplication is not associative, so the grouping is pinned bit for bit. The
    // exponent is split in halves with the smaller one on the left: 3 is 1 + 2, 4 is 2 + 2, and 7
    // is 3 + 4.
    EXPECT_PRED2(same_bits, integer_power(x, 3, 1.0), x * (x * x));
    EXPECT_PRED2(same_bits, integer_power(x, 4, 1.0), (x * x) * (x * x));
    EXPECT_PRED2(same_bits, integer_power(x, 7, 1.0), (x * (x * x)) * ((x * x) * (x * x)));
    // A negative exponent takes one reciprocal of the finished product, so the sign of a zero
    // survives: (-0.0)^3 is -0.0 and its reciprocal is -INFINITY.
    EXPECT_PRED2(same_bits, integer_power(x, -2, 1.0), 1.0 / (x * x));
    EXPECT_PRED2(same_bits, integer_power(-0.0, -3, 1.0), -INFINITY);
    EXPECT_PRED2(same_bits, integer_power(nan, 4, 1.0), nan);
    // Within a few ulps of pow where nothing overflows.
    for (int n = -32; n <= 32; ++n)
        EXPECT_NEAR(integer_power(0.97, n, 1.0), std::pow(0.97, n), 16 * std::pow(0.97, n) * 0x1p-52) << n;
}

}  // namespace
}  // namespace vek::rt

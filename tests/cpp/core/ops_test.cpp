#include "core/ops.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vek::rt {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

bool same_bits(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return a == b && std::signbit(a) == std::signbit(b);
}

TEST(Ops, TableShape) {
    EXPECT_EQ(op_table.size(), 35u);
    EXPECT_EQ(info(Op::constant).name, "constant");
    EXPECT_EQ(info(Op::constant).display, "const");
    EXPECT_EQ(info(Op::neg).display, "-");
    EXPECT_EQ(info(Op::le).display, "<=");
    EXPECT_EQ(arity(Op::select), 3u);
    for (unsigned i = 3; i <= 23; ++i) EXPECT_EQ(op_table[i].arity, 1u) << op_table[i].name;
    for (unsigned i = 24; i <= 33; ++i) EXPECT_EQ(op_table[i].arity, 2u) << op_table[i].name;
}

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

}  // namespace
}  // namespace vek::rt

#include "core/vector_maths.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vek::rt {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double tiny = std::numeric_limits<double>::denorm_min();
constexpr double huge = std::numeric_limits<double>::max();

/// Magnitudes 2^lo .. 2^hi log-uniform, negative with probability `negative`.
struct Domain {
    double lo, hi, negative, offset = 0.0, cap = inf;
};
constexpr Domain whole{-1074, 1024, 0.5}, positive{-1074, 1024, 0}, unit{-1074, 0, 0.5, 0, 1},
    hyperbolic{-1074, 9.5, 0.5, 0, 710}, binary_exponent{-1074, 10.1, 0.5, 0, 1076},
    above_minus_one{-1074, 1024, 0.5}, above_one{-60, 1024, 0, 1.0, huge}, exponent{-40, 10, 0.5};

struct Function {
    Op op;
    long double (*exact)(long double, long double);  ///< reference: the x87 extended function
    Domain x, y = {};
};

// The long double functions carry 11 more bits than a double: their error is
// a few thousandths of a double's ulp, so a 1-ulp bound checked against them
// fails only for a real fault.
Function const functions[] = {
    {Op::sin, [](long double x, long double) { return sinl(x); }, whole},
    {Op::cos, [](long double x, long double) { return cosl(x); }, whole},
    {Op::tan, [](long double x, long double) { return tanl(x); }, whole},
    {Op::exp, [](long double x, long double) { return expl(x); }, hyperbolic},
    {Op::log, [](long double x, long double) { return logl(x); }, positive},
    {Op::log10, [](long double x, long double) { return log10l(x); }, positive},
    {Op::cbrt, [](long double x, long double) { return cbrtl(x); }, whole},
    {Op::asin, [](long double x, long double) { return asinl(x); }, unit},
    {Op::acos, [](long double x, long double) { return acosl(x); }, unit},
    {Op::atan, [](long double x, long double) { return atanl(x); }, whole},
    {Op::sinh, [](long double x, long double) { return sinhl(x); }, hyperbolic},
    {Op::cosh, [](long double x, long double) { return coshl(x); }, hyperbolic},
    {Op::tanh, [](long double x, long double) { return tanhl(x); }, hyperbolic},
    {Op::asinh, [](long double x, long double) { return asinhl(x); }, whole},
    {Op::acosh, [](long double x, long double) { return acoshl(x); }, above_one},
    {Op::atanh, [](long double x, long double) { return atanhl(x); }, unit},
    {Op::erf, [](long double x, long double) { return erfl(x); }, hyperbolic},
    {Op::log2, [](long double x, long double) { return log2l(x); }, positive},
    {Op::exp2, [](long double x, long double) { return exp2l(x); }, binary_exponent},
    // negative arguments below -1 check the NaN of the domain's edge
    {Op::log1p, [](long double x, long double) { return log1pl(x); }, above_minus_one},
    {Op::expm1, [](long double x, long double) { return expm1l(x); }, hyperbolic},
    {Op::pow, [](long double x, long double y) { return powl(x, y); }, positive, exponent},
    {Op::atan2, [](long double x, long double y) { return atan2l(x, y); }, whole, whole},
    {Op::hypot, [](long double x, long double y) { return hypotl(x, y); }, whole, whole},
};

std::string name_of(testing::TestParamInfo<Function> const& p) { return std::string(info(p.param.op).name); }

/// Arguments over the domain, with the values where the functions change
/// course mixed in: the trigonometric reduction bound (15), 2^512, the
/// special values of IEEE arithmetic.
std::vector<double> arguments(Domain const& d, std::size_t n, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> e(d.lo, d.hi), u(0, 1);
    std::vector<double> v(n);
    for (auto& x : v) {
        x = std::min(std::exp2(e(rng)), d.cap);
        if (u(rng) < d.negative) x = -x;
        x += d.offset;
    }
    double const marks[] = {0.0, -0.0, inf, -inf, nan, tiny, -tiny, huge, -huge, 1.0, -1.0, 14.999999999999998,
                            15.0, -15.0, 1e14, 0x1p512, -0x1p512, 0x1p1023, 3.0, 0.5};
    for (std::size_t i = 0; i < n; i += 7) v[i] = marks[(i / 7) % std::size(marks)];
    return v;
}

void apply(Function const& f, std::vector<double> const& x, std::vector<double> const& y, std::vector<double>& out,
           unsigned width, std::size_t from = 0) {
    std::size_t n = x.size() - from;
    if (arity(f.op) == 1)
        vector_unary(f.op, x.data() + from, out.data() + from, n, width);
    else
        vector_binary(f.op, x.data() + from, y.data() + from, out.data() + from, n, width);
}

bool same_bits(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return a == b && std::signbit(a) == std::signbit(b);
}

/// |got - exact| in units of the last place of exact rounded to a double.
double ulps(double got, long double exact) {
    double rounded = static_cast<double>(exact);
    if (std::isnan(rounded) || std::isinf(rounded) || rounded == 0.0) return same_bits(got, rounded) ? 0.0 : inf;
    if (std::isnan(got)) return inf;
    int e = std::ilogb(rounded);
    long double unit = std::ldexp(1.0L, std::max(e - 52, -1074));
    return static_cast<double>(std::fabs(static_cast<long double>(got) - exact) / unit);
}

class VectorMaths : public testing::TestWithParam<Function> {
protected:
    void SetUp() override {
        if (vector_maths_width() == 0) GTEST_SKIP() << "no AVX2 and FMA on this processor";
    }
};

// Each value alone (width 1) is the reference: every width, and every
// alignment of the values against the vectors, must give its bits, so no lane
// depends on its neighbours.
TEST_P(VectorMaths, EveryWidthAndNeighbourhoodGivesTheBitsOfAValueAlone) {
    Function const& f = GetParam();
    std::mt19937_64 rng(7);
    auto x = arguments(f.x, 20000, rng);
    auto y = arguments(f.y, 20000, rng);
    std::vector<double> alone(x.size()), wide(x.size());
    apply(f, x, y, alone, 1);
    // the one-value entry points of one-point evaluation
    for (std::size_t i = 0; i < x.size(); ++i) {
        double one = arity(f.op) == 1 ? vector_unary_one(f.op, x[i]) : vector_binary_one(f.op, x[i], y[i]);
        ASSERT_TRUE(same_bits(one, alone[i])) << "x = " << x[i] << " y = " << y[i];
    }
    for (unsigned width = 2; width <= vector_maths_width(); width *= 2)
        for (std::size_t from : {0, 1, 3}) {
            apply(f, x, y, wide, width, from);
            std::size_t differ = 0, first = 0;
            for (std::size_t i = from; i < x.size(); ++i)
                if (!same_bits(alone[i], wide[i]) && differ++ == 0) first = i;
            EXPECT_EQ(differ, 0u) << width << " lanes from " << from << ", first at x = " << x[first]
                                  << " y = " << y[first] << ": " << wide[first] << " alone " << alone[first];
        }
    // in place, as the interpreter reuses a column: the mends must see the
    // arguments, not the results written over them
    std::vector<double> in_place = x;
    if (arity(f.op) == 1)
        vector_unary(f.op, in_place.data(), in_place.data(), in_place.size());
    else
        vector_binary(f.op, in_place.data(), y.data(), in_place.data(), in_place.size());
    EXPECT_TRUE(std::equal(alone.begin(), alone.end(), in_place.begin(), same_bits));
}

TEST_P(VectorMaths, WithinOneUlpAndExactAtSpecialValues) {
    Function const& f = GetParam();
    std::mt19937_64 rng(11);
    auto x = arguments(f.x, 100000, rng);
    auto y = arguments(f.y, 100000, rng);
    std::vector<double> out(x.size());
    apply(f, x, y, out, 0);
    double worst = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        double e = ulps(out[i], f.exact(x[i], y[i]));
        if (e > worst) worst = e, at = i;
    }
    EXPECT_LE(worst, 1.0) << "at x = " << x[at] << " y = " << y[at] << ": " << out[at];
}

INSTANTIATE_TEST_SUITE_P(Functions, VectorMaths, testing::ValuesIn(functions), name_of);

// hypot's own pairs: independent random operands are almost never of close
// magnitude, where a^2 + b^2 - h^2 cancels most, nor next to the bounds where
// the operands are rescaled (2^500 and 2^-500), nor with subnormal results.
// Correctly rounded but for the last step's few hundredths of an ulp where
// the result is normal; subnormal results round twice.
TEST(VectorHypot, CloseMagnitudesAndAroundTheRescalingBounds) {
    if (vector_maths_width() == 0) GTEST_SKIP() << "no AVX2 and FMA on this processor";
    std::mt19937_64 rng(13);
    std::uniform_real_distribution<double> exponent(-1074, 1023), spread(-30, 30), jitter(-1, 1), u(0, 1);
    double const centres[] = {0x1p500, 0x1p-500, 0x1p-1022, 1.0};
    std::vector<double> x(60000), y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        double c = i % 2 ? std::exp2(exponent(rng)) : centres[i / 2 % std::size(centres)] * (1 + 0x1p-20 * jitter(rng));
        x[i] = u(rng) < 0.5 ? -c : c;
        y[i] = (u(rng) < 0.5 ? -c : c) * std::exp2(i % 3 ? spread(rng) : 0x1p-40 * jitter(rng));
    }
    Function const& hypot = *std::find_if(std::begin(functions), std::end(functions),
                                          [](auto& f) { return f.op == Op::hypot; });
    std::vector<double> alone(x.size()), wide(x.size());
    apply(hypot, x, y, alone, 1);
    double worst_normal = 0, worst_subnormal = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        double e = ulps(alone[i], hypot.exact(x[i], y[i]));
        double& worst = std::fabs(alone[i]) < 0x1p-1022 ? worst_subnormal : worst_normal;
        worst = std::max(worst, e);
    }
    EXPECT_LE(worst_normal, 0.6);
    EXPECT_LE(worst_subnormal, 1.0);
    for (unsigned width = 2; width <= vector_maths_width(); width *= 2) {
        apply(hypot, x, y, wide, width);
        EXPECT_TRUE(std::equal(alone.begin(), alone.end(), wide.begin(), same_bits)) << width << " lanes";
    }
}

TEST(VectorMathsTable, CoversTheTranscendentalOperationsOnly) {
    for (unsigned i = 0; i < op_count; ++i) {
        Op op = static_cast<Op>(i);
        bool listed = std::any_of(std::begin(functions), std::end(functions), [&](auto& f) { return f.op == op; });
        EXPECT_EQ(has_vector_maths(op), listed) << info(op).name;
    }
}

}  // namespace
}  // namespace vek::rt

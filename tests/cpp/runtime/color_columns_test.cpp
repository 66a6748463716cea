#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "runtime/color_columns.hpp"

namespace vek::rt {
namespace {

using Pattern = std::vector<boost::dynamic_bitset<>>;

void set_both(Pattern& p, std::size_t j, std::size_t k) {
    p[j].set(k);
    p[k].set(j);
}

Pattern banded(std::size_t n, std::size_t half_width) {
    Pattern p(n, boost::dynamic_bitset<>(n));
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t k = j; k <= std::min(n - 1, j + half_width); ++k) set_both(p, j, k);
    return p;
}

Pattern block_diagonal(std::vector<std::size_t> const& sizes) {
    std::size_t n = std::accumulate(sizes.begin(), sizes.end(), std::size_t{0});
    Pattern p(n, boost::dynamic_bitset<>(n));
    std::size_t start = 0;
    for (auto size : sizes) {
        for (std::size_t j = start; j < start + size; ++j)
            for (std::size_t k = start; k < start + size; ++k) p[j].set(k);
        start += size;
    }
    return p;
}

Pattern arrowhead(std::size_t n) {
    Pattern p(n, boost::dynamic_bitset<>(n));
    for (std::size_t j = 0; j < n; ++j) {
        set_both(p, 0, j);
        p[j].set(j);
    }
    return p;
}

// What the Hessian plan relies on, checked against the pattern itself.
::testing::AssertionResult meets_plan_reliance(Pattern const& p, Coloring const& c) {
    std::size_t const n = p.size();
    auto fail = [] { return ::testing::AssertionFailure(); };
    if (c.color.size() != n) return fail() << "color has " << c.color.size() << " entries";
    if (c.scatter.size() != c.cell.size()) return fail() << "scatter and cell differ in length";
    std::uint64_t colors = c.colors();
    if (c.scatter.size() != colors * n) return fail() << "scatter is not colours x n";
    if (n > 0 && colors == 0) return fail() << "columns without a colour";
    for (std::size_t j = 0; j < n; ++j)
        if (c.color[j] >= colors) return fail() << "column " << j << " has colour " << c.color[j];

    std::size_t bits = 0;
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t k = 0; k < n; ++k)
            if (p[j].test(k)) {
                ++bits;
                if (c.scatter[c.color[j] * n + k] != j) return fail() << "entry (" << k << ", " << j << ") is lost";
            }
    std::vector<bool> cell_seen(bits, false);
    for (std::size_t pos = 0; pos < c.scatter.size(); ++pos) {
        std::uint64_t j = c.scatter[pos], cell = c.cell[pos];
        if ((j == no_entry) != (cell == no_entry)) return fail() << "scatter and cell disagree at " << pos;
        if (j == no_entry) continue;
        if (j >= n || !p[j].test(pos % n) || c.color[j] != pos / n)
            return fail() << "position " << pos << " carries no entry of its colour";
        if (cell >= bits || cell_seen[cell]) return fail() << "cell " << cell << " repeated or out of range";
        cell_seen[cell] = true;
    }
    return ::testing::AssertionSuccess();
}

// Two columns of one colour with a common row would make the compressed
// column a sum of two entries there.
bool colours_share_a_row(Pattern const& p, Coloring const& c) {
    for (std::size_t j = 0; j < p.size(); ++j)
        for (std::size_t i = j + 1; i < p.size(); ++i)
            if (c.color[i] == c.color[j] && p[i].intersects(p[j])) return true;
    return false;
}

TEST(ColorColumns, RandomSymmetricPatternsMeetThePlanReliance) {
    std::mt19937 random(20240611);
    for (int trial = 0; trial < 300; ++trial) {
        std::size_t n = std::uniform_int_distribution<std::size_t>(0, 40)(random);
        double density = std::uniform_real_distribution<double>(0.0, 0.5)(random);
        std::bernoulli_distribution present(density);
        Pattern p(n, boost::dynamic_bitset<>(n));
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t k = j; k < n; ++k)
                if (present(random)) set_both(p, j, k);

        Coloring c = color_columns(p);
        ASSERT_TRUE(meets_plan_reliance(p, c)) << "trial " << trial << ", n " << n;
        ASSERT_FALSE(colours_share_a_row(p, c)) << "trial " << trial;
        std::size_t widest_row = 0;
        for (auto const& column : p) widest_row = std::max(widest_row, column.count());
        ASSERT_GE(c.colors(), widest_row) << "fewer colours than a row's entries is impossible";
    }
}

struct ColorCount {
    std::string name;
    Pattern pattern;
    std::uint64_t colors;
};

void PrintTo(ColorCount const& c, std::ostream* os) { *os << c.name; }

class ColorColumnsCount : public ::testing::TestWithParam<ColorCount> {};

// The minimum on the structures Hessians usually have: the widest row is a
// lower bound and these reach it.
TEST_P(ColorColumnsCount, ReachesTheMinimum) {
    Coloring c = color_columns(GetParam().pattern);
    EXPECT_TRUE(meets_plan_reliance(GetParam().pattern, c));
    EXPECT_EQ(c.colors(), GetParam().colors);
}

INSTANTIATE_TEST_SUITE_P(
    Structures, ColorColumnsCount,
    ::testing::Values(ColorCount{"band1", banded(60, 1), 3}, ColorCount{"band2", banded(60, 2), 5},
                      ColorCount{"band5", banded(60, 5), 11},
                      ColorCount{"blocks_of_10", block_diagonal({10, 10, 10, 10}), 10},
                      ColorCount{"uneven_blocks", block_diagonal({3, 7, 2, 5}), 7},
                      ColorCount{"diagonal", banded(25, 0), 1}, ColorCount{"arrowhead", arrowhead(30), 30},
                      ColorCount{"no_entries", Pattern(5, boost::dynamic_bitset<>(5)), 1},
                      ColorCount{"no_columns", Pattern{}, 0}),
    [](auto const& info) { return info.param.name; });

}  // namespace
}  // namespace vek::rt

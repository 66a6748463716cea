/*
 * Checks two ways of colouring the columns of a symmetric pattern, color_columns and star_colors,
 * mostly by properties instead of stored results. Builders make banded, block diagonal, arrowhead
 * or random patterns, with p[j] the bit set of rows in column j. Two checkers verify, entry by
 * entry against the pattern, what a Hessian plan reads through a colouring, and report the first
 * breach. Further tests fix colour counts on known structures, compare star_colors with a plain
 * walk of its greedy rule, and exercise its work limit. The random generators have fixed seeds, so
 * failures can be repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "runtime/color_columns.hpp"
#include "runtime/star_coloring.hpp"

namespace vek::rt {
namespace {

using Pattern = std::vector<boost::dynamic_bitset<>>;

void set_both(Pattern& p, std::size_t j, std::size_t k) {
    p[j].set(k);
    p[k].set(j);
}

Pattern banded(std::size_t n, std::size_t half_width) {
    Pattern p(n, boost::dynamic_bitset<>(n));
    // Columns near the end are clipped to n - 1, and with n = 0 the loop body never runs, so that
    // subtraction does not wrap. For half-width 2 an inner column gets 5 entries, rows j - 2 to j
    // + 2.
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t k = j; k <= std::min(n - 1, j + half_width); ++k) set_both(p, j, k);
    return p;
}

Pattern block_diagonal(std::vector<std::size_t> const& sizes) {
    std::size_t n = std::accumulate(sizes.begin(), sizes.end(), std::size_t{0});
    Pattern p(n, boost::dynamic_bitset<>(n));
    std::size_t start = 0;
    for (auto size : sizes) {
        // The two loops fill the whole square, so no mirroring is needed. Sizes {3, 7, 2, 5} give
        // 17 columns with blocks starting at 0, 3, 10 and 12.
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

// Up to 40 columns, each entry of the upper triangle present with a random
// probability below `max_density`, mirrored.
Pattern random_symmetric(std::mt19937& random, double max_density) {
    // Zero columns is a possible draw, so the trials can include the empty pattern. Diagonal bits
    // are drawn like the others, so a column may have no entry at all.
    std::size_t n = std::uniform_int_distribution<std::size_t>(0, 40)(random);
    std::bernoulli_distribution present(std::uniform_real_distribution<double>(0.0, max_density)(random));
    Pattern p(n, boost::dynamic_bitset<>(n));
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t k = j; k < n; ++k)
            if (present(random)) set_both(p, j, k);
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
                // Position color * n + row can name only one column. If columns 1 and 4 shared a
                // colour and row 2, one of them would be missing there and its entry reported as
                // lost.
                if (c.scatter[c.color[j] * n + k] != j) return fail() << "entry (" << k << ", " << j << ") is lost";
            }
    // The loop above found a separate carried position for each of the `bits` entries. Requiring
    // distinct cells below `bits` then means that every cell from 0 to bits - 1 is used exactly
    // once.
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
        Pattern p = random_symmetric(random, 0.5);
        std::size_t n = p.size();
        Coloring c = color_columns(p);
        ASSERT_TRUE(meets_plan_reliance(p, c)) << "trial " << trial << ", n " << n;
        ASSERT_FALSE(colours_share_a_row(p, c)) << "trial " << trial;
        std::size_t widest_row = 0;
        // Columns with an entry in the same row need different colours, so the fullest row bounds
        // the count from below. By symmetry a column's count is also its row's.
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

// A band of half-width h has 2h + 1 entries in an inner row, hence 3, 5 and 11. Blocks can reuse
// colours, so the largest decides: 7 for {3, 7, 2, 5}. The arrowhead's row 0 is full, so all 30
// columns differ. Columns without entries still need a colour, so five of them give 1, and only
// zero columns give 0.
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

// What the sparse Hessian plan relies on: adjacent columns differ, and each
// entry's read position holds that entry alone among its colour's columns:
// (i, j) at colour color[j], row i, or at colour color[i], row j.
::testing::AssertionResult meets_star_reliance(Pattern const& p, std::vector<std::uint32_t> const& color) {
    std::size_t const n = p.size();
    auto fail = [] { return ::testing::AssertionFailure(); };
    if (color.size() != n) return fail() << "color has " << color.size() << " entries";
    // True when no other column of the same colour has an entry in this row, so the compressed
    // value there is the entry itself and not a sum.
    auto alone = [&](std::size_t row, std::size_t column) {
        for (std::size_t k = 0; k < n; ++k)
            if (p[row].test(k) && k != column && color[k] == color[column]) return false;
        return true;
    };
    std::vector<StarRead> reads = star_reads(p, color);
    std::size_t e = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            if (!p[i].test(j)) continue;
            if (i != j && color[i] == color[j]) return fail() << "adjacent " << i << ", " << j << " share a colour";
            if (e == reads.size()) return fail() << "fewer reads than entries";
            StarRead r = reads[e++];
            bool direct = r.row == i && r.color == color[j] && alone(i, j);
            // In the arrowhead with hub 0, entry (0, 1) cannot be read at row 0, where all spokes
            // share one colour; its mirror at row 1 in the hub's colour is alone. The last check
            // of the loop also demands the direct position whenever that is alone, so the choice
            // between the two is fixed.
            bool mirror = r.row == j && r.color == color[i] && alone(j, i);
            if (!direct && !mirror) return fail() << "entry (" << i << ", " << j << ") is not read alone";
            if (!direct && alone(i, j)) return fail() << "entry (" << i << ", " << j << ") read from its mirror";
        }
    if (e != reads.size()) return fail() << "more reads than entries";
    return ::testing::AssertionSuccess();
}

TEST(StarColors, RandomSymmetricPatternsMeetThePlanReliance) {
    std::mt19937 random(20251216);
    for (int trial = 0; trial < 300; ++trial) {
        Pattern p = random_symmetric(random, 0.4);
        ASSERT_TRUE(meets_star_reliance(p, star_colors(p))) << "trial " << trial << ", n " << p.size();
    }
}

// Star colouring against distance-2 on the same structures: an arrowhead,
// whichever end its hub is at, needs 2 instead of n; a band of half-width 1
// still needs 3; a full block needs one colour per column either way.
TEST(StarColors, ColoursOfTypicalStructures) {
    Pattern hub_last(30, boost::dynamic_bitset<>(30));
    for (std::size_t j = 0; j < 30; ++j) {
        set_both(hub_last, 29, j);
        hub_last[j].set(j);
    }
    struct Case {
        char const* name;
        Pattern pattern;
        std::uint32_t colors;
    } const cases[] = {{"arrowhead", arrowhead(30), 2},  {"arrowhead_hub_last", hub_last, 2},
                       {"band1", banded(60, 1), 3},       {"blocks_of_10", block_diagonal({10, 10, 10}), 10},
                       {"diagonal", banded(25, 0), 1},    {"no_entries", Pattern(5, boost::dynamic_bitset<>(5)), 1},
                       {"no_columns", Pattern{}, 0}};
    for (auto const& c : cases) {
        std::vector<std::uint32_t> color = star_colors(c.pattern);
        EXPECT_TRUE(meets_star_reliance(c.pattern, color)) << c.name;
        std::uint32_t count = color.empty() ? 0 : *std::max_element(color.begin(), color.end()) + 1;
        EXPECT_EQ(count, c.colors) << c.name;
    }
}

// The greedy star rule walked out literally, two and three steps from each
// column, in one order: what star_colors keeps incrementally must choose the
// same colour for every column.
std::vector<std::uint32_t> star_by_walks(Pattern const& p, std::vector<std::uint32_t> const& order) {
    std::size_t const n = p.size();
    constexpr std::uint32_t none = 0xffffffffu;
    std::vector<std::uint32_t> color(n, none);
    auto neighbours = [&](std::size_t j) {
        std::vector<std::size_t> list;
        for (std::size_t k = 0; k < n; ++k)
            if (k != j && p[j].test(k)) list.push_back(k);
        return list;
    };
    for (auto v : order) {
        // At most n - 1 columns are coloured before v, so n + 1 flags always leave a free colour
        // for the search below.
        std::vector<bool> forbidden(n + 1, false);
        for (auto w : neighbours(v)) {
            if (color[w] != none) forbidden[color[w]] = true;
            for (auto x : neighbours(w)) {
                if (x == v || color[x] == none) continue;
                // Giving v the colour of x is ruled out if w has no colour yet, or if another
                // neighbour y of x has w's colour: the path v, w, x, y would then alternate
                // between two colours.
                bool closes = color[w] == none;
                for (auto y : neighbours(x)) closes = closes || (y != w && color[y] == color[w]);
                if (closes) forbidden[color[x]] = true;
            }
        }
        auto first_free = std::find(forbidden.begin(), forbidden.end(), false);
        color[v] = static_cast<std::uint32_t>(first_free - forbidden.begin());
    }
    return color;
}

std::uint32_t count_of(std::vector<std::uint32_t> const& color) {
    return color.empty() ? 0 : *std::max_element(color.begin(), color.end()) + 1;
}

TEST(StarColors, SameColoursAsTheGreedyRuleWalkedOut) {
    std::mt19937 random(7);
    for (int trial = 0; trial < 200; ++trial) {
        Pattern p = random_symmetric(random, trial % 2 ? 0.15 : 0.5);
        std::vector<std::uint32_t> order(p.size());
        std::iota(order.begin(), order.end(), 0u);
        std::vector<std::uint32_t> expected = star_by_walks(p, order);
        // Largest first by neighbour count, the diagonal bit not counted; the stable sort keeps
        // ties in index order, which matters because the greedy result depends on the order. The
        // second colouring wins only with strictly fewer colours, so a tie keeps the one made in
        // index order.
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            return p[a].count() - p[a].test(a) > p[b].count() - p[b].test(b);
        });
        std::vector<std::uint32_t> largest_first = star_by_walks(p, order);
        if (count_of(largest_first) < count_of(expected)) expected = largest_first;
        ASSERT_EQ(star_colors(p), expected) << "trial " << trial << ", n " << p.size();
    }
}

// The hub row of an arrowhead is walked once per spoke by a colouring that
// looks two steps out from every column: at 2 x 10^5 columns that is 10^10
// steps, far past the work limit. Kept incrementally it stays within it.
TEST(StarColors, WideArrowheadWithinTheWorkLimit) {
    constexpr std::uint32_t n = 200000;
    // The rows of column j lie between column_start[j] and column_start[j + 1]. The hub has n rows
    // and each other column two, 599,998 in total, where a bit matrix would need n x n bits.
    std::vector<std::uint32_t> column_start{0}, column_rows;
    for (std::uint32_t j = 0; j < n; ++j) {
        if (j == 0) {
            for (std::uint32_t k = 0; k < n; ++k) column_rows.push_back(k);
        } else {
            column_rows.push_back(0);
            column_rows.push_back(j);
        }
        column_start.push_back(static_cast<std::uint32_t>(column_rows.size()));
    }
    Incidence pattern = incidence(std::move(column_start), std::move(column_rows));
    std::vector<std::uint32_t> color = star_colors(pattern);
    ASSERT_EQ(color.size(), n);
    EXPECT_EQ(count_of(color), 2u);
    EXPECT_TRUE(std::all_of(color.begin() + 1, color.end(), [&](std::uint32_t c) { return c != color[0]; }));
}

TEST(StarColors, GivesUpBeyondItsWorkLimit) {
    Pattern full = block_diagonal({40});
    EXPECT_EQ(star_colors(full).size(), 40u);
    // An empty result means the limit was reached. It looks like the result for zero columns, so a
    // caller has to compare its size with the column count.
    EXPECT_TRUE(star_colors(full, 1000).empty());
}

}  // namespace
}  // namespace vek::rt

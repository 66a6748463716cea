#include "runtime/color_columns.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <numeric>
#include <span>

namespace vek::rt {
namespace {

using Bits = boost::dynamic_bitset<>;

constexpr std::uint32_t uncolored = 0xffffffffu;

// The pattern as index lists both ways: the rows of each column and the
// columns of each row. Two columns conflict when they share a row; the
// conflicts are walked through these lists, never stored.
struct Incidence {
    std::vector<std::uint32_t> column_start, column_rows;
    std::vector<std::uint32_t> row_start, row_columns;

    std::uint32_t size() const { return static_cast<std::uint32_t>(column_start.size() - 1); }
    std::span<std::uint32_t const> rows(std::uint32_t j) const {
        return std::span(column_rows).subspan(column_start[j], column_start[j + 1] - column_start[j]);
    }
    std::span<std::uint32_t const> columns(std::uint32_t k) const {
        return std::span(row_columns).subspan(row_start[k], row_start[k + 1] - row_start[k]);
    }
};

Incidence incidence(std::vector<Bits> const& pattern) {
    auto const n = static_cast<std::uint32_t>(pattern.size());
    Incidence g;
    g.column_start.push_back(0);
    g.row_start.assign(n + 1, 0);
    for (std::uint32_t j = 0; j < n; ++j) {
        Bits const& column = pattern[j];
        assert(column.size() == n && "the pattern is square");
        for (auto k = column.find_first(); k != Bits::npos; k = column.find_next(k)) {
            g.column_rows.push_back(static_cast<std::uint32_t>(k));
            ++g.row_start[k + 1];
        }
        g.column_start.push_back(static_cast<std::uint32_t>(g.column_rows.size()));
    }
    // The transpose by counting sort; the pattern is meant to be symmetric,
    // but nothing here relies on it.
    std::partial_sum(g.row_start.begin(), g.row_start.end(), g.row_start.begin());
    g.row_columns.resize(g.column_rows.size());
    std::vector<std::uint32_t> next(g.row_start.begin(), g.row_start.end() - 1);
    for (std::uint32_t j = 0; j < n; ++j)
        for (auto k : g.rows(j)) g.row_columns[next[k]++] = j;
    return g;
}

// Calls `visit` once for each other column that shares a row with column j.
// `mark` holds, per column, the last column whose walk reached it, so each
// call must pass a j not used before with the same `mark`.
template <class Visit>
void for_each_conflict(Incidence const& g, std::uint32_t j, std::vector<std::uint32_t>& mark, Visit visit) {
    for (auto k : g.rows(j))
        for (auto other : g.columns(k))
            if (other != j && mark[other] != j) {
                mark[other] = j;
                visit(other);
            }
}

// Each column in `order` takes the smallest colour no conflicting column has yet.
std::vector<std::uint32_t> greedy_colors(Incidence const& g, std::span<std::uint32_t const> order) {
    std::uint32_t const n = g.size();
    std::vector<std::uint32_t> color(n, uncolored);
    std::vector<std::uint32_t> taken_by(n + 1, uncolored);  // taken_by[c] == j: a conflict of j has colour c
    for (auto j : order) {
        for (auto k : g.rows(j))
            for (auto other : g.columns(k))
                if (color[other] != uncolored) taken_by[color[other]] = j;
        std::uint32_t c = 0;
        while (taken_by[c] == j) ++c;
        color[j] = c;
    }
    return color;
}

// Repeatedly removes a column with the fewest conflicts among those left and
// colours in the reverse order of removal: every column is coloured when at
// most that many of its conflicts already are. Buckets by conflict count hold
// stale entries that are skipped when popped; a removal lowers the smallest
// count by at most one. Ties go to the highest column first, which measured
// fewer colours on grids and random patterns than the opposite.
std::vector<std::uint32_t> smallest_last_order(Incidence const& g) {
    std::uint32_t const n = g.size();
    std::vector<std::uint32_t> degree(n, 0), mark(n, uncolored);
    for (std::uint32_t j = 0; j < n; ++j) for_each_conflict(g, j, mark, [&](std::uint32_t) { ++degree[j]; });

    std::vector<std::vector<std::uint32_t>> bucket(n);
    for (std::uint32_t j = 0; j < n; ++j) bucket[degree[j]].push_back(j);
    std::vector<bool> removed(n, false);
    std::fill(mark.begin(), mark.end(), uncolored);
    std::vector<std::uint32_t> order;
    order.reserve(n);
    for (std::uint32_t smallest = 0; order.size() < n;) {
        while (bucket[smallest].empty()) ++smallest;
        std::uint32_t j = bucket[smallest].back();
        bucket[smallest].pop_back();
        if (removed[j] || degree[j] != smallest) continue;
        removed[j] = true;
        order.push_back(j);
        for_each_conflict(g, j, mark, [&](std::uint32_t other) {
            if (!removed[other]) bucket[--degree[other]].push_back(other);
        });
        if (smallest > 0) --smallest;
    }
    std::reverse(order.begin(), order.end());
    return order;
}

std::uint32_t color_count(std::vector<std::uint32_t> const& color) {
    return color.empty() ? 0 : *std::max_element(color.begin(), color.end()) + 1;
}

Coloring scatter_entries(Incidence const& g, std::vector<std::uint32_t> const& color) {
    std::size_t const n = g.size();
    Coloring coloring;
    coloring.color.assign(color.begin(), color.end());
    coloring.scatter.assign(color_count(color) * n, no_entry);
    for (std::uint32_t j = 0; j < n; ++j)
        for (auto k : g.rows(j)) {
            std::uint64_t& slot = coloring.scatter[color[j] * n + k];
            assert(slot == no_entry && "columns of one colour share no row");
            slot = j;
        }
    coloring.cell.assign(coloring.scatter.size(), no_entry);
    std::uint64_t entry = 0;
    for (std::size_t pos = 0; pos < coloring.scatter.size(); ++pos)
        if (coloring.scatter[pos] != no_entry) coloring.cell[pos] = entry++;
    return coloring;
}

}  // namespace

Coloring color_columns(std::vector<boost::dynamic_bitset<>> const& pattern) {
    Incidence const g = incidence(pattern);
    // Natural order is optimal on bands and block diagonals, the usual
    // structures of separable and chained problems; smallest-last does better
    // on irregular and permuted patterns. Both are cheap, so keep the fewer.
    std::vector<std::uint32_t> natural(g.size());
    std::iota(natural.begin(), natural.end(), 0u);
    std::vector<std::uint32_t> color = greedy_colors(g, natural);
    std::vector<std::uint32_t> other = greedy_colors(g, smallest_last_order(g));
    if (color_count(other) < color_count(color)) color = std::move(other);
    return scatter_entries(g, color);
}

}  // namespace vek::rt

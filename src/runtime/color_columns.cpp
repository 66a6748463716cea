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

std::vector<std::uint32_t> colors_of(Incidence const& g) {
    // Natural order is optimal on bands and block diagonals, the usual
    // structures of separable and chained problems; smallest-last does better
    // on irregular and permuted patterns. Both are cheap, so keep the fewer.
    std::vector<std::uint32_t> natural(g.size());
    std::iota(natural.begin(), natural.end(), 0u);
    std::vector<std::uint32_t> color = greedy_colors(g, natural);
    std::vector<std::uint32_t> other = greedy_colors(g, smallest_last_order(g));
    if (color_count(other) < color_count(color)) color = std::move(other);
    return color;
}

}  // namespace

Coloring color_columns(std::vector<boost::dynamic_bitset<>> const& pattern) { return color_columns(incidence(pattern)); }

Coloring color_columns(Incidence const& pattern) { return scatter_entries(pattern, colors_of(pattern)); }

std::vector<std::uint32_t> distance2_colors(std::vector<boost::dynamic_bitset<>> const& pattern) {
    return colors_of(incidence(pattern));
}

std::vector<std::uint32_t> distance2_colors(Incidence const& pattern) { return colors_of(pattern); }

}  // namespace vek::rt

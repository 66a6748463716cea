#include "runtime/star_coloring.hpp"

#include <algorithm>
#include <cassert>
#include <numeric>
#include <span>


namespace vek::rt {
namespace {

constexpr std::uint32_t uncolored = 0xffffffffu;

// The off-diagonal neighbours of column j; rows(j) is ascending, so the
// diagonal entry is skipped by value.
template <class Visit>
void for_each_neighbour(Incidence const& g, std::uint32_t j, Visit visit) {
    for (auto k : g.rows(j))
        if (k != j) visit(k);
}

std::uint64_t degree(Incidence const& g, std::uint32_t j) {
    auto rows = g.rows(j);
    return rows.size() - (std::binary_search(rows.begin(), rows.end(), j) ? 1 : 0);
}

// The colouring's own bound on its work: for every column w, its degree times
// the degrees of its neighbours.
std::uint64_t star_work(Incidence const& g) {
    std::uint64_t work = 0;
    for (std::uint32_t w = 0; w < g.size(); ++w) {
        std::uint64_t around = 0;
        for_each_neighbour(g, w, [&](std::uint32_t x) { around += degree(g, x); });
        work += degree(g, w) * around;
    }
    return work;
}

// Greedy star colouring in `order`. A column v may not take the colour of a
// neighbour w; nor the colour of x two steps away through a w not yet
// coloured (w may later take the colour that would close a two-coloured path);
// nor, through a coloured w, the colour of x when x already has another
// neighbour y of w's colour (v, w, x, y would alternate two colours).
std::vector<std::uint32_t> greedy_star(Incidence const& g, std::span<std::uint32_t const> order) {
    std::uint32_t const n = g.size();
    std::vector<std::uint32_t> color(n, uncolored);
    std::vector<std::uint32_t> forbidden_for(n + 1, uncolored);  // == v: colour c is forbidden for v
    for (auto v : order) {
        for_each_neighbour(g, v, [&](std::uint32_t w) {
            if (color[w] != uncolored) forbidden_for[color[w]] = v;
            for_each_neighbour(g, w, [&](std::uint32_t x) {
                if (x == v || color[x] == uncolored || forbidden_for[color[x]] == v) return;
                if (color[w] == uncolored) {
                    forbidden_for[color[x]] = v;
                    return;
                }
                for (auto y : g.rows(x))
                    if (y != x && y != w && color[y] == color[w]) {
                        forbidden_for[color[x]] = v;
                        return;
                    }
            });
        });
        std::uint32_t c = 0;
        while (forbidden_for[c] == v) ++c;
        color[v] = c;
    }
    return color;
}

std::uint32_t color_count(std::vector<std::uint32_t> const& color) {
    return color.empty() ? 0 : *std::max_element(color.begin(), color.end()) + 1;
}

}  // namespace

std::vector<std::uint32_t> star_colors(std::vector<boost::dynamic_bitset<>> const& pattern, std::uint64_t work_limit) {
    return star_colors(incidence(pattern), work_limit);
}

std::vector<std::uint32_t> star_colors(Incidence const& g, std::uint64_t work_limit) {
    // Each order visits at most the work bound; two orders are tried.
    if (star_work(g) > work_limit / 2) return {};
    std::vector<std::uint32_t> order(g.size());
    std::iota(order.begin(), order.end(), 0u);
    std::vector<std::uint32_t> color = greedy_star(g, order);
    // Largest first colours a hub before its spokes, which then share one
    // colour; in natural order spokes numbered before their hub each need one.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return degree(g, a) > degree(g, b); });
    std::vector<std::uint32_t> other = greedy_star(g, order);
    if (color_count(other) < color_count(color)) color = std::move(other);
    return color;
}

std::vector<StarRead> star_reads(std::vector<boost::dynamic_bitset<>> const& pattern,
                                 std::vector<std::uint32_t> const& color) {
    return star_reads(incidence(pattern), color);
}

std::vector<StarRead> star_reads(Incidence const& g, std::vector<std::uint32_t> const& color) {
    std::vector<StarRead> reads;
    reads.reserve(g.row_columns.size());
    std::vector<std::uint32_t> in_row(color_count(color), 0);  // columns of each colour in the current row
    for (std::uint32_t i = 0; i < g.size(); ++i) {
        auto row = g.columns(i);
        for (auto j : row) ++in_row[color[j]];
        for (auto j : row) {
            if (in_row[color[j]] == 1) {
                reads.push_back({color[j], i});
                continue;
            }
            assert(i != j && "a column's own colour is alone on its diagonal");
            assert(std::count_if(g.columns(j).begin(), g.columns(j).end(),
                                 [&](std::uint32_t k) { return color[k] == color[i]; }) == 1 &&
                   "a star colouring leaves i alone in row j when j is not alone in row i");
            reads.push_back({color[i], j});
        }
        for (auto j : row) in_row[color[j]] = 0;
    }
    return reads;
}

}  // namespace vek::rt

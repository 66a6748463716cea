#include "runtime/star_coloring.hpp"

#include <algorithm>
#include <cassert>
#include <numeric>
#include <optional>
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

// Greedy star colouring in one order. A column v may not take the colour of
// a neighbour w; nor the colour of x two steps away through a w not yet
// coloured (w may later take the colour that would close a two-coloured path);
// nor, through a coloured w, the colour of x when x already has another
// neighbour y of w's colour (v, w, x, y would alternate two colours).
//
// Walking two and three steps out from every column costs the squares of
// the degrees: an arrowhead's hub would be walked once per spoke. So every
// column keeps, up to date as columns are coloured, what those walks would
// find through it:
//   seen    the colours of its coloured neighbours, each with how many
//           neighbours have it and the first that took it;
//   through the colours of its coloured neighbours x that have another
//           neighbour of its own colour (only kept once it is coloured).
// Both hold at most one entry per neighbour, so they live in two arrays laid
// out like the pattern's columns. Choosing a colour then reads one list per
// neighbour, and colouring v updates one seen list per neighbour: the work is
// about the entries times the colours, and it is counted against a budget.
class StarGreedy {
public:
    StarGreedy(Incidence const& g, std::uint64_t budget)
        : g_(g),
          budget_(budget),
          color_(g.size(), uncolored),
          forbidden_for_(g.size() + 1, uncolored),
          seen_(g.column_rows.size()),
          seen_size_(g.size(), 0),
          through_(g.column_rows.size()),
          through_size_(g.size(), 0) {}

    /// The colouring, or nothing when it took more than the budget.
    std::optional<std::vector<std::uint32_t>> run(std::span<std::uint32_t const> order) {
        for (auto v : order) {
            color_[v] = smallest_allowed(v);
            record(v);
            if (work_ > budget_) return std::nullopt;
        }
        return std::move(color_);
    }

private:
    struct Seen {
        std::uint32_t color, count, first;
    };

    std::span<Seen> seen(std::uint32_t j) { return {seen_.data() + g_.column_start[j], seen_size_[j]}; }
    std::span<std::uint32_t> through(std::uint32_t j) {
        return {through_.data() + g_.column_start[j], through_size_[j]};
    }

    Seen& seen_entry(std::uint32_t x, std::uint32_t c) {
        auto list = seen(x);
        work_ += list.size();
        for (Seen& s : list)
            if (s.color == c) return s;
        return seen_[g_.column_start[x] + seen_size_[x]++] = Seen{c, 0, no_column};
    }

    void add_through(std::uint32_t w, std::uint32_t c) {
        auto list = through(w);
        work_ += list.size();
        if (std::find(list.begin(), list.end(), c) == list.end())
            through_[g_.column_start[w] + through_size_[w]++] = c;
    }

    std::uint32_t smallest_allowed(std::uint32_t v) {
        for_each_neighbour(g_, v, [&](std::uint32_t w) {
            ++work_;
            if (color_[w] == uncolored) {
                for (Seen const& s : seen(w)) forbidden_for_[s.color] = v;
                work_ += seen_size_[w];
                return;
            }
            forbidden_for_[color_[w]] = v;
            for (auto c : through(w)) forbidden_for_[c] = v;
            work_ += through_size_[w];
        });
        std::uint32_t c = 0;
        while (forbidden_for_[c] == v) ++c;
        return c;
    }

    // v has just taken its colour c.
    void record(std::uint32_t v) {
        std::uint32_t const c = color_[v];
        for_each_neighbour(g_, v, [&](std::uint32_t x) {
            Seen& s = seen_entry(x, c);
            if (++s.count == 1) s.first = v;
            if (color_[x] == uncolored) return;
            // x now has two or more neighbours of colour c: through each of
            // them, x's colour is closed. The first learnt it when the second came.
            if (s.count == 2) add_through(s.first, color_[x]);
            if (s.count >= 2) add_through(v, color_[x]);
        });
        // Through each coloured neighbour w, v's colour is closed when v
        // already has another neighbour of w's colour.
        for_each_neighbour(g_, v, [&](std::uint32_t w) {
            if (color_[w] == uncolored) return;
            for (Seen const& s : seen(v))
                if (s.color == color_[w]) {
                    if (s.count >= 2) add_through(w, c);
                    break;
                }
            work_ += seen_size_[v];
        });
    }

    static constexpr std::uint32_t no_column = 0xffffffffu;

    Incidence const& g_;
    std::uint64_t const budget_;
    std::uint64_t work_ = 0;
    std::vector<std::uint32_t> color_;
    std::vector<std::uint32_t> forbidden_for_;  // == v: colour c is forbidden for v
    std::vector<Seen> seen_;
    std::vector<std::uint32_t> seen_size_;
    std::vector<std::uint32_t> through_;
    std::vector<std::uint32_t> through_size_;
};

std::uint32_t color_count(std::vector<std::uint32_t> const& color) {
    return color.empty() ? 0 : *std::max_element(color.begin(), color.end()) + 1;
}

}  // namespace

std::vector<std::uint32_t> star_colors(std::vector<boost::dynamic_bitset<>> const& pattern, std::uint64_t work_limit) {
    return star_colors(incidence(pattern), work_limit);
}

std::vector<std::uint32_t> star_colors(Incidence const& g, std::uint64_t work_limit) {
    // Two orders, each with half the budget; the fewer colours of those that finish.
    std::vector<std::uint32_t> order(g.size());
    std::iota(order.begin(), order.end(), 0u);
    std::optional<std::vector<std::uint32_t>> color = StarGreedy(g, work_limit / 2).run(order);
    // Largest first colours a hub before its spokes, which then share one
    // colour; in natural order spokes numbered before their hub each need one.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return degree(g, a) > degree(g, b); });
    std::optional<std::vector<std::uint32_t>> other = StarGreedy(g, work_limit / 2).run(order);
    if (other && (!color || color_count(*other) < color_count(*color))) color = std::move(other);
    return color ? std::move(*color) : std::vector<std::uint32_t>{};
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

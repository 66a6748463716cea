/*
 * Turns a square pattern into index lists both ways: the bitset overload flattens each column's
 * set bits into ascending rows, then hands over to the second, which derives the row side by
 * transposing.
 */
#include "runtime/incidence.hpp"

#include <cassert>
#include <numeric>

namespace vek::rt {

Incidence incidence(std::vector<boost::dynamic_bitset<>> const& pattern) {
    using Bits = boost::dynamic_bitset<>;
    auto const n = static_cast<std::uint32_t>(pattern.size());
    std::vector<std::uint32_t> column_start{0}, column_rows;
    for (std::uint32_t j = 0; j < n; ++j) {
        Bits const& column = pattern[j];
        assert(column.size() == n && "the pattern is square");
        for (auto k = column.find_first(); k != Bits::npos; k = column.find_next(k))
            column_rows.push_back(static_cast<std::uint32_t>(k));
        column_start.push_back(static_cast<std::uint32_t>(column_rows.size()));
    }
    return incidence(std::move(column_start), std::move(column_rows));
}

Incidence incidence(std::vector<std::uint32_t> column_start, std::vector<std::uint32_t> column_rows) {
    Incidence g;
    g.column_start = std::move(column_start);
    g.column_rows = std::move(column_rows);
    auto const n = static_cast<std::uint32_t>(g.column_start.size() - 1);
    g.row_start.assign(n + 1, 0);
    // Counting one slot late makes the prefix sum below yield starts: columns {0, 1} and {1} give
    // counts {0, 1, 2}, then starts {0, 1, 3}.
    for (auto k : g.column_rows) ++g.row_start[k + 1];
    // The transpose by counting sort; the pattern is meant to be symmetric,
    // but nothing here relies on it.
    std::partial_sum(g.row_start.begin(), g.row_start.end(), g.row_start.begin());
    g.row_columns.resize(g.column_rows.size());
    // A copy serves as the write cursors, so row_start stays intact; visiting j upwards leaves
    // each row's columns ascending.
    std::vector<std::uint32_t> next(g.row_start.begin(), g.row_start.end() - 1);
    for (std::uint32_t j = 0; j < n; ++j)
        for (auto k : g.rows(j)) g.row_columns[next[k]++] = j;
    return g;
}

}  // namespace vek::rt

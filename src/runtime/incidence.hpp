#pragma once
// A square sparsity pattern as index lists both ways: the rows of each column
// and the columns of each row. The colourings walk conflicts through these
// lists and never store them.

#include <cstdint>
#include <span>
#include <vector>

#include <boost/dynamic_bitset.hpp>

namespace vek::rt {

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

/// pattern[j] bit k set when entry (k, j) is non-zero; square.
Incidence incidence(std::vector<boost::dynamic_bitset<>> const& pattern);

/// From the rows of each column (column j's ascending rows are
/// column_rows[column_start[j] .. column_start[j + 1]); n + 1 starts), adding
/// the columns of each row.
Incidence incidence(std::vector<std::uint32_t> column_start, std::vector<std::uint32_t> column_rows);

}  // namespace vek::rt

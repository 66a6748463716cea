#pragma once
// Column colouring for compressed Hessians: columns of one colour share no row
// of the pattern, so the sum of a colour's columns carries each of their
// entries alone in its row and every entry is read back directly.

#include <cstdint>
#include <vector>

#include <boost/dynamic_bitset.hpp>

#include "runtime/incidence.hpp"

namespace vek::rt {

/// A column colouring: `color` has one entry per column; `scatter` and `cell`
/// have one entry per (colour, row), at colour * n + row, all ones when empty.
struct Coloring {
    std::vector<std::uint64_t> color;
    std::vector<std::uint64_t> scatter;
    std::vector<std::uint64_t> cell;
    std::uint64_t colors() const { return color.empty() ? 0 : scatter.size() / color.size(); }
    bool operator==(Coloring const&) const = default;
};

inline constexpr std::uint64_t no_entry = ~std::uint64_t{0};

/// Colours the columns of `pattern` (pattern[j] bit k set when entry (k, j) is
/// non-zero; square). `color` gets one colour per column, numbered from 0
/// without gaps; at position c * n + k, `scatter` names the column of colour c
/// with an entry in row k and `cell` numbers that entry from 0 in position
/// order, both all ones where colour c has no entry in row k.
Coloring color_columns(std::vector<boost::dynamic_bitset<>> const& pattern);

Coloring color_columns(Incidence const& pattern);

/// The colours color_columns chooses, one per column, without the scatter
/// tables (whose size is colours x n).
std::vector<std::uint32_t> distance2_colors(std::vector<boost::dynamic_bitset<>> const& pattern);
std::vector<std::uint32_t> distance2_colors(Incidence const& pattern);

}  // namespace vek::rt

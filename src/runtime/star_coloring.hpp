#pragma once
// Star colouring for symmetric Hessians: columns that share an off-diagonal
// entry get different colours, and every path of four columns along
// off-diagonal entries uses at least three colours. Then every off-diagonal
// entry (i, j) has column j as the only column of its colour in row i, or
// column i as the only column of its colour in row j: the entry is read
// directly from one compressed column, or from the mirror entry in another.
// An arrowhead needs n colours under distance-2 colouring and 2 under this.

#include <cstdint>
#include <vector>

#include <boost/dynamic_bitset.hpp>

#include "runtime/incidence.hpp"

namespace vek::rt {

/// Work a star colouring may take before it is given up: about a second.
/// It grows with the pattern's entries times the colours, so only patterns
/// needing hundreds of colours reach it.
inline constexpr std::uint64_t star_work_limit = std::uint64_t{1} << 29;

/// A star colouring of the symmetric `pattern` (pattern[j] bit k set when
/// entry (k, j) is non-zero), colours numbered from 0 without gaps; the better
/// of natural and largest-first order. Empty when neither order finishes
/// within half of `work_limit` (steps of list walks).
std::vector<std::uint32_t> star_colors(std::vector<boost::dynamic_bitset<>> const& pattern,
                                       std::uint64_t work_limit = star_work_limit);
std::vector<std::uint32_t> star_colors(Incidence const& pattern, std::uint64_t work_limit = star_work_limit);

/// Where one entry of a star-coloured pattern is read: the compressed
/// column of `color` at `row`.
struct StarRead {
    std::uint32_t color = 0;
    std::uint32_t row = 0;
    bool operator==(StarRead const&) const = default;
};

/// One read per entry of the symmetric `pattern`, in row-major order (rows
/// in order, columns ascending): entry (i, j) from colour color[j] at row i
/// when j is the only column of that colour in row i, else from colour
/// color[i] at row j, where the star colouring makes i the only one.
std::vector<StarRead> star_reads(std::vector<boost::dynamic_bitset<>> const& pattern,
                                 std::vector<std::uint32_t> const& color);
std::vector<StarRead> star_reads(Incidence const& pattern, std::vector<std::uint32_t> const& color);

}  // namespace vek::rt

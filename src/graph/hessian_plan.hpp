#pragma once
// The per-output Hessian compression plan: a colouring of the symbols such
// that one gradient sweep per colour yields every structurally non-zero
// Hessian entry directly.

#include <cstdint>
#include <vector>

#include "core/arena.hpp"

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

struct HessianPlan {
    std::uint32_t value = no_node;           ///< the output node
    std::vector<std::uint32_t> partial;      ///< one gradient node per symbol
    std::vector<std::uint32_t> compressed;   ///< one node per structurally non-zero entry, in cell order
    Coloring coloring;
    std::uint32_t zero = no_node;            ///< the arena's constant 0.0
    bool operator==(HessianPlan const&) const = default;
};

}  // namespace vek::rt

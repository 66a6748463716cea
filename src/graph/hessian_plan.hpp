#pragma once
// The per-output Hessian compression plan: a colouring of the symbols such
// that one gradient sweep per colour yields every structurally non-zero
// Hessian entry directly.

#include <cstdint>
#include <vector>

#include "core/arena.hpp"
#include "runtime/color_columns.hpp"

namespace vek::rt {

struct HessianPlan {
    std::uint32_t value = no_node;           ///< the output node
    std::vector<std::uint32_t> partial;      ///< one gradient node per symbol
    std::vector<std::uint32_t> compressed;   ///< one node per structurally non-zero entry, in cell order
    Coloring coloring;
    std::uint32_t zero = no_node;            ///< the arena's constant 0.0
    bool operator==(HessianPlan const&) const = default;
};

}  // namespace vek::rt

#pragma once
// The sparse first derivatives of all outputs with respect to all symbols.

#include <cstdint>
#include <vector>

#include "core/arena.hpp"

namespace vek::rt {

/// Compressed rows: row i's entries are col[rowptr[i]] .. col[rowptr[i+1] - 1].
struct SparsePattern {
    std::vector<std::uint64_t> rowptr{0};
    std::vector<std::uint32_t> col;
    std::uint64_t columns = 0;
    bool operator==(SparsePattern const&) const = default;
};

struct JacobianPattern {
    std::vector<std::uint32_t> value;    ///< the outputs, one row each
    std::vector<std::uint32_t> partial;  ///< derivative node of each structurally non-zero entry
    SparsePattern pattern;
    std::uint32_t zero = no_node;        ///< the arena's constant 0.0
    bool operator==(JacobianPattern const&) const = default;
};

}  // namespace vek::rt

#pragma once
// The expression arena: an append-only table of unique nodes. Constants are
// folded and a small set of identities applied as nodes are added; symbols
// are kept in byte order of their names.
//
// Every node also has a structural key, computed bottom-up from its operation,
// its operands' keys (a commutative node's in either order alike) and its
// number, symbol name or seed slot, never from node ids. Commutative operands
// are ordered by it (see `before`), so the same expression gets the same
// nodes whatever order it was built or read in.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ops.hpp"

namespace vek::rt {

/// The id that names no node.
inline constexpr std::uint32_t no_node = 0xffffffffu;

struct ArenaNode {
    Op op = Op::constant;
    std::uint32_t a = no_node;  ///< operands; unused positions hold no_node
    std::uint32_t b = no_node;
    std::uint32_t c = no_node;
    double value = 0.0;       ///< a constant's number, else 0.0
    std::uint32_t slot = 0;   ///< var: symbol position; seed: direction component
};

/// Node equality of the hash table: constants compare by value as doubles
/// (so +0 equals -0 and NaN equals nothing), other nodes by slot.
inline bool same_node(ArenaNode const& x, ArenaNode const& y) noexcept {
    if (x.op != y.op || x.a != y.a || x.b != y.b || x.c != y.c) return false;
    return x.op == Op::constant ? x.value == y.value : x.slot == y.slot;
}

/// The hash every node table uses, also when a table is rebuilt from a saved image.
std::uint64_t node_hash(ArenaNode const& node) noexcept;

/// The bits of a node's hash kept in `hash_tags`: the top ones, which the
/// position in a table of fewer than 2^56 entries never uses.
constexpr std::uint8_t hash_tag(std::uint64_t hash) noexcept { return static_cast<std::uint8_t>(hash >> 56); }

/// Length of a node hash table for `count` nodes: at most half full, at least 64.
std::size_t hash_index_length(std::size_t count) noexcept;

template <class T>
class Builder;

template <>
class Builder<double> {
public:
    std::vector<ArenaNode> nodes;
    std::vector<std::uint32_t> hash_index;
    std::vector<std::string> names;
    std::vector<std::uint32_t> name_nodes;
    bool sealed = false;
    /// Beside each entry of `hash_index`, the same position: 8 bits of the
    /// stored node's hash (see `hash_tag`), so that a probe passes over most
    /// entries of other nodes without loading them. Rebuilt with `hash_index`.
    std::vector<std::uint8_t> hash_tags;
    /// Structural key of each node; extended to cover `nodes` by `intern` and
    /// `rebuild_hash_index` (so a node table assigned whole gets its keys there).
    std::vector<std::uint64_t> keys;

    /// The var node named `name`, made if needed; no_node for a new name once sealed.
    std::uint32_t symbol(std::string_view name);
    /// The id of the node equal to `node`, appending it if there is none.
    std::uint32_t intern(ArenaNode const& node);
    std::uint32_t constant_node(double value);
    /// Constant folding and rewrite rules for a one- or two-operand candidate.
    std::optional<std::uint32_t> simplify(Op op, std::uint32_t a, std::uint32_t b);
    /// The node for `op` on its operands after simplification, commutative operands ordered.
    std::uint32_t apply(Op op, std::uint32_t a, std::uint32_t b = no_node, std::uint32_t c = no_node);

    /// Rebuilds `hash_index` from `nodes` without comparisons (for arenas made
    /// from images), and computes the keys of nodes that have none. Needs `names`.
    void rebuild_hash_index();

    /// The structural order: true when node `x` sorts before node `y`. By key,
    /// ties (distinct structures with one key) broken by comparing the
    /// structures themselves; structurally identical nodes sort equal. Every
    /// key must be present (nodes added through `intern`, or after
    /// `rebuild_hash_index`).
    bool before(std::uint32_t x, std::uint32_t y) const;
    /// Rebuilds `name_nodes` from the var nodes' slots.
    void rebuild_name_nodes();

    ArenaNode const& operator[](std::uint32_t id) const { return nodes[id]; }
    std::uint32_t size() const { return static_cast<std::uint32_t>(nodes.size()); }

private:
    bool is_constant(std::uint32_t id, double k) const {
        return nodes[id].op == Op::constant && nodes[id].value == k;
    }
    void extend_keys();
    std::uint64_t structural_key(ArenaNode const& node) const;
    /// Three-way comparison of what two nodes are, operands by key only.
    int compare_shallow(std::uint32_t x, std::uint32_t y) const;
    /// A node's operands, a commutative node's smaller key first.
    std::array<std::uint32_t, 3> operands_in_key_order(std::uint32_t id) const;
};

using Arena = Builder<double>;
using ArenaPtr = std::shared_ptr<Arena>;

}  // namespace vek::rt

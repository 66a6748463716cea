#pragma once
// The expression arena: an append-only table of unique nodes. Constants are
// folded and a small set of identities applied as nodes are added; symbols
// are kept in byte order of their names.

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
bool same_node(ArenaNode const& x, ArenaNode const& y) noexcept;

/// The hash every node table uses, also when a table is rebuilt from a saved image.
std::uint64_t node_hash(ArenaNode const& node) noexcept;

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

    /// The var node named `name`, made if needed; no_node for a new name once sealed.
    std::uint32_t symbol(std::string_view name);
    /// The id of the node equal to `node`, appending it if there is none.
    std::uint32_t intern(ArenaNode const& node);
    std::uint32_t constant_node(double value);
    /// Constant folding and rewrite rules for a one- or two-operand candidate.
    std::optional<std::uint32_t> simplify(Op op, std::uint32_t a, std::uint32_t b);
    /// The node for `op` on its operands after simplification, commutative operands ordered.
    std::uint32_t apply(Op op, std::uint32_t a, std::uint32_t b = no_node, std::uint32_t c = no_node);

    /// Rebuilds `hash_index` from `nodes` without comparisons (for arenas made from images).
    void rebuild_hash_index();
    /// Rebuilds `name_nodes` from the var nodes' slots.
    void rebuild_name_nodes();

    ArenaNode const& operator[](std::uint32_t id) const { return nodes[id]; }
    std::uint32_t size() const { return static_cast<std::uint32_t>(nodes.size()); }

private:
    bool is_constant(std::uint32_t id, double k) const {
        return nodes[id].op == Op::constant && nodes[id].value == k;
    }
    void insert_hashed(std::uint32_t id);
};

using Arena = Builder<double>;
using ArenaPtr = std::shared_ptr<Arena>;

}  // namespace vek::rt

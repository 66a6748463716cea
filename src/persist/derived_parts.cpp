/*
 * Recomputes the Jacobian and Hessian structures of a loaded image from its nodes and outputs, and
 * returns the image with the fresh ones in place of those read. When asked to compare, it first
 * requires both sets to agree by structure rather than by node id, and reports archive_corrupt
 * otherwise.
 */
#include "persist/derived_parts.hpp"

#include <algorithm>
#include <bit>
#include <memory>
#include <tuple>
#include <unordered_map>

#include <boost/container_hash/hash.hpp>

#include "graph/derivatives.hpp"
#include "graph/hessian.hpp"

namespace vek::rt {

// Numbers nodes in one forward pass so that equal subgraphs share a class. With two bit-equal NaN
// constants 0 and 1, a symbol 2, and sums 2+0 and 2+1, the classes are 0, 0, 1, 2, 2. Operands
// must precede users, as class_of reads results already written.
std::vector<std::uint32_t> structural_classes(std::span<ArenaNode const> nodes) {
    using Key = std::tuple<std::uint8_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t, std::uint32_t>;
    std::unordered_map<Key, std::uint32_t, boost::hash<Key>> classes;
    classes.reserve(nodes.size());
    std::vector<std::uint32_t> result(nodes.size());
    auto class_of = [&](std::uint32_t id) { return id == no_node ? no_node : result[id]; };
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        ArenaNode const& n = nodes[i];
        // Operands come before their users in a validated image.
        Key key{static_cast<std::uint8_t>(n.op), class_of(n.a), class_of(n.b), class_of(n.c),
                std::bit_cast<std::uint64_t>(n.value), n.slot};
        // The size is read before insertion, so new classes count up from 0; a known key keeps its
        // number.
        result[i] = classes.try_emplace(key, static_cast<std::uint32_t>(classes.size())).first->second;
    }
    return result;
}

namespace {

class SameStructure {
public:
    explicit SameStructure(std::span<ArenaNode const> nodes) : classes_(structural_classes(nodes)) {}

    // Equal ids are settled without indexing, which also covers two no_node ids.
    bool node(std::uint32_t a, std::uint32_t b) const { return a == b || classes_[a] == classes_[b]; }
    bool nodes(std::span<std::uint32_t const> a, std::span<std::uint32_t const> b) const {
        return std::ranges::equal(a, b, [&](std::uint32_t x, std::uint32_t y) { return node(x, y); });
    }
    bool jacobian(JacobianPattern const& a, JacobianPattern const& b) const {
        return a.value == b.value && a.pattern == b.pattern && nodes(a.partial, b.partial) && node(a.zero, b.zero);
    }
    bool hessian(HessianPlan const& a, HessianPlan const& b) const {
        return a.value == b.value && a.coloring == b.coloring && nodes(a.partial, b.partial) &&
               nodes(a.compressed, b.compressed) && node(a.zero, b.zero);
    }

private:
    std::vector<std::uint32_t> classes_;
};

}  // namespace

Expected<EquationImage> rederive(EquationImage image, StoredParts stored) {
    Equation eq;
    auto arena = std::make_shared<Arena>();
    arena->nodes = std::move(image.nodes);
    arena->names = image.symbols;
    arena->rebuild_name_nodes();
    arena->rebuild_hash_index();
    arena->sealed = true;
    eq.symbol_names = image.symbols;
    eq.arena = arena;
    eq.outputs = image.roots;
    eq.model_nodes = image.model_nodes;

    // Deriving hash-conses onto the file's nodes, so a sound file gains no
    // node (but a NaN constant, which equals nothing) and keeps its ids.
    JacobianPattern jacobian = jacobian_pattern(eq);
    std::vector<HessianPlan> hessians;
    if (!image.hessians.empty()) hessians = hessian_plans(eq);

    if (stored == StoredParts::compared) {
        // Built after deriving, so the classes also cover nodes that derivation added.
        SameStructure same(arena->nodes);
        bool const sound = same.jacobian(image.jacobian, jacobian) &&
                           std::ranges::equal(image.hessians, hessians, [&](HessianPlan const& a, HessianPlan const& b) {
                               return same.hessian(a, b);
                           });
        if (!sound) return errc::archive_corrupt;
    }
    // The nodes go back together with the derived parts, whose ids may point at nodes added to the
    // arena.
    image.nodes = std::move(arena->nodes);
    image.jacobian = std::move(jacobian);
    image.hessians = std::move(hessians);
    return image;
}

}  // namespace vek::rt

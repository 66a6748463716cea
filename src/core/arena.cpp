#include "core/arena.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <unordered_set>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vek::rt {
namespace {

constexpr std::uint64_t hash_k = 0x9e3779b97f4a7c15ull;
constexpr std::uint64_t hash_m = 0xff51afd7ed558ccdull;

constexpr std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    std::uint64_t t = ((v + hash_k + (h << 6) + (h >> 2)) ^ h) * hash_m;
    return t ^ (t >> 33);
}

// FNV-1a of a symbol's name: a var's key must not change when a symbol
// inserted before it renumbers its slot.
std::uint64_t name_hash(std::string_view name) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char ch : name) h = (h ^ ch) * 0x100000001b3ull;
    return h;
}

// Makes `table` `length` entries of `fill`. The old buffer goes first (it is
// not read, and keeping it would raise the peak), and a large new one is
// offered huge pages before its first touch: entries are probed at random,
// so with small pages nearly every probe would miss the TLB as well.
template <class T>
void fresh_table(std::vector<T>& table, std::size_t length, T fill) {
    std::vector<T>().swap(table);
    table.reserve(length);
#if defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge = std::uintptr_t{1} << 21;
    auto const begin = reinterpret_cast<std::uintptr_t>(table.data());
    std::uintptr_t const first = (begin + huge - 1) & ~(huge - 1);
    std::uintptr_t const last = (begin + length * sizeof(T)) & ~(huge - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);  // advice only
#endif
    table.assign(length, fill);
}

constexpr std::uint64_t absent_key = 0x6a09e667f3bcc909ull;  // stands for an unused operand

}  // namespace

std::uint64_t node_hash(ArenaNode const& node) noexcept {
    std::uint64_t w = node.op == Op::constant ? std::bit_cast<std::uint64_t>(node.value) : node.slot;
    return mix(mix(mix(mix(static_cast<std::uint64_t>(node.op), node.a), node.b), node.c), w);
}

std::size_t hash_index_length(std::size_t count) noexcept {
    return std::bit_ceil(std::max<std::size_t>(64, 2 * count + 2));
}

std::uint64_t Arena::structural_key(ArenaNode const& node) const {
    auto key_of = [&](std::uint32_t id) { return id == no_node ? absent_key : keys[id]; };
    std::uint64_t w = node.slot;
    if (node.op == Op::constant) w = std::bit_cast<std::uint64_t>(node.value);
    else if (node.op == Op::var && node.slot < names.size()) w = name_hash(names[node.slot]);
    std::uint64_t a = key_of(node.a), b = key_of(node.b);
    // Either order of commutative operands is the same expression (files of
    // older versions store them by id), so the key does not see the order.
    if (is_commutative(node.op) && b < a) std::swap(a, b);
    return mix(mix(mix(mix(static_cast<std::uint64_t>(node.op) + 1, a), b), key_of(node.c)), w);
}

void Arena::extend_keys() {
    keys.reserve(nodes.size());
    while (keys.size() < nodes.size()) keys.push_back(structural_key(nodes[keys.size()]));
}

int Arena::compare_shallow(std::uint32_t x, std::uint32_t y) const {
    auto three_way = [](auto p, auto q) { return p < q ? -1 : q < p ? 1 : 0; };
    if (int k = three_way(keys[x], keys[y])) return k;
    ArenaNode const& p = nodes[x];
    ArenaNode const& q = nodes[y];
    if (int k = three_way(p.op, q.op)) return k;
    if (p.op == Op::constant)
        return three_way(std::bit_cast<std::uint64_t>(p.value), std::bit_cast<std::uint64_t>(q.value));
    if (p.op == Op::var && p.slot < names.size() && q.slot < names.size())
        return three_way(names[p.slot], names[q.slot]);
    return three_way(p.slot, q.slot);
}

std::array<std::uint32_t, 3> Arena::operands_in_key_order(std::uint32_t id) const {
    ArenaNode const& n = nodes[id];
    std::array<std::uint32_t, 3> operands{n.a, n.b, n.c};
    if (is_commutative(n.op) && keys[n.b] < keys[n.a]) std::swap(operands[0], operands[1]);
    return operands;
}

bool Arena::before(std::uint32_t x, std::uint32_t y) const {
    assert(keys.size() == nodes.size() && "every node has its key");
    if (x == y) return false;
    if (keys[x] != keys[y]) return keys[x] < keys[y];
    // Depth first over pairs of operands in position order; the first pair
    // that differs decides. A pair already met compared equal (or is being
    // compared further up), so shared sub-expressions are compared once.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pending{{x, y}};
    std::unordered_set<std::uint64_t> met;
    while (!pending.empty()) {
        auto [p, q] = pending.back();
        pending.pop_back();
        if (p == q || !met.insert(std::uint64_t{p} << 32 | q).second) continue;
        if (int k = compare_shallow(p, q)) return k < 0;
        std::array<std::uint32_t, 3> left = operands_in_key_order(p), right = operands_in_key_order(q);
        for (unsigned k = arity(nodes[p].op); k-- > 0;) pending.emplace_back(left[k], right[k]);
    }
    return false;
}

void Arena::rebuild_hash_index() {
    extend_keys();
    fresh_table(hash_index, hash_index_length(nodes.size()), no_node);
    fresh_table(hash_tags, hash_index.size(), std::uint8_t{0});
    // The nodes are read in order, but each goes to a position at random: the
    // hashes of a batch are computed and their entries fetched before any of
    // them is written, so that the misses overlap rather than queue.
    constexpr std::uint32_t batch = 16;
    std::size_t const mask = hash_index.size() - 1;
    std::array<std::uint64_t, batch> hashes;
    auto const count = static_cast<std::uint32_t>(nodes.size());
    for (std::uint32_t first = 0; first < count; first += batch) {
        std::uint32_t const last = std::min(count, first + batch);
        for (std::uint32_t id = first; id < last; ++id) {
            std::uint64_t const hash = node_hash(nodes[id]);
            hashes[id - first] = hash;
            __builtin_prefetch(&hash_index[hash & mask], 1);
            __builtin_prefetch(&hash_tags[hash & mask], 1);
        }
        for (std::uint32_t id = first; id < last; ++id) {
            std::uint64_t const hash = hashes[id - first];
            std::size_t i = hash & mask;
            while (hash_index[i] != no_node) i = (i + 1) & mask;
            hash_index[i] = id;
            hash_tags[i] = hash_tag(hash);
        }
    }
}

void Arena::rebuild_name_nodes() {
    name_nodes.assign(names.size(), no_node);
    for (std::uint32_t id = 0; id < nodes.size(); ++id)
        if (nodes[id].op == Op::var && nodes[id].slot < name_nodes.size()) name_nodes[nodes[id].slot] = id;
}

std::uint32_t Arena::intern(ArenaNode const& node) {
    // Growing before the lookup keeps the table at most half full, even when
    // the lookup then finds an equal node.
    if (hash_index.size() < 2 * nodes.size() + 2 || hash_tags.size() != hash_index.size()) rebuild_hash_index();
    std::size_t mask = hash_index.size() - 1;
    std::uint64_t const hash = node_hash(node);
    std::uint8_t const tag = hash_tag(hash);
    // Different tags mean different hashes, which rule out equality for every
    // node but a constant: +0 and -0 are equal with different bits, so a
    // constant is compared with every constant it meets.
    bool const tags_decide = node.op != Op::constant;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        std::uint32_t id = hash_index[i];
        if (id == no_node) {
            extend_keys();  // nodes assigned whole since the last rebuild
            id = static_cast<std::uint32_t>(nodes.size());
            keys.push_back(structural_key(node));
            nodes.push_back(node);
            hash_index[i] = id;
            hash_tags[i] = tag;
            return id;
        }
        if ((!tags_decide || hash_tags[i] == tag) && same_node(nodes[id], node)) return id;
    }
}

std::uint32_t Arena::constant_node(double value) {
    return intern(ArenaNode{Op::constant, no_node, no_node, no_node, value, 0});
}

std::uint32_t Arena::symbol(std::string_view name) {
    // Names made in order (x0000, x0001, ...) sort after every name so far:
    // the lower bound is the end, found without a search.
    auto at = !names.empty() && names.back().compare(name) >= 0
                  ? std::lower_bound(names.begin(), names.end(), name,
                                     [](std::string const& s, std::string_view n) { return s.compare(n) < 0; })
                  : names.end();
    auto pos = static_cast<std::uint32_t>(at - names.begin());
    if (at != names.end() && *at == name) return name_nodes[pos];
    if (sealed) return no_node;
    // Symbols that sort after the new name move one position up.
    for (std::size_t i = pos; i < name_nodes.size(); ++i) ++nodes[name_nodes[i]].slot;
    names.insert(at, std::string(name));
    std::uint32_t id = intern(ArenaNode{Op::var, no_node, no_node, no_node, 0.0, pos});
    name_nodes.insert(name_nodes.begin() + pos, id);
    return id;
}

std::optional<std::uint32_t> Arena::simplify(Op op, std::uint32_t a, std::uint32_t b) {
    unsigned n = arity(op);
    if (n == 1 && nodes[a].op == Op::constant) return constant_node(apply_unary(op, nodes[a].value));
    if (n == 2 && nodes[a].op == Op::constant && nodes[b].op == Op::constant)
        return constant_node(apply_binary(op, nodes[a].value, nodes[b].value));

    // The rewrite rules, in order; each family stops at its first match.
    switch (op) {
        case Op::mul:
            if (is_constant(a, 0.0) || is_constant(b, 0.0)) return constant_node(0.0);
            if (is_constant(a, 1.0)) return b;
            if (is_constant(b, 1.0)) return a;
            if (nodes[a].op == Op::div && nodes[a].b == b) return nodes[a].a;
            if (nodes[b].op == Op::div && nodes[b].b == a) return nodes[b].a;
            break;
        case Op::add:
            if (is_constant(a, 0.0)) return b;
            if (is_constant(b, 0.0)) return a;
            break;
        case Op::div:
            if (a == b) return constant_node(1.0);
            if (is_constant(a, 0.0)) return constant_node(0.0);
            if (is_constant(b, 1.0)) return a;
            break;
        case Op::pow:
            if (is_constant(b, 0.0)) return constant_node(1.0);
            if (is_constant(b, 1.0)) return a;
            if (is_constant(b, 2.0)) return apply(Op::mul, a, a);
            break;
        case Op::neg:
            if (nodes[a].op == Op::neg) return nodes[a].a;
            break;
        default: break;
    }
    return std::nullopt;
}

std::uint32_t Arena::apply(Op op, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    if (op == Op::select) {
        assert(c != no_node && "select takes three operands");
        if (b == c) return c;
        if (nodes[a].op == Op::constant) return select_takes_true(nodes[a].value) ? b : c;
        return intern(ArenaNode{Op::select, a, b, c, 0.0, 0});
    }
    if (auto folded = simplify(op, a, b)) return *folded;
    // Canonical order comes after simplification, which sees the caller's
    // order. It is structural, not by id, so that results do not depend on
    // which of two operands happened to be built first.
    extend_keys();
    if (is_commutative(op) && b != no_node && before(b, a)) std::swap(a, b);
    return intern(ArenaNode{op, a, b, no_node, 0.0, 0});
}

}  // namespace vek::rt

#include "runtime/jit/repeats.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <boost/container_hash/hash.hpp>
#include <unordered_map>

namespace vek::jit::detail {

using rt::Instruction;
using rt::Op;
using rt::Program;

namespace {

constexpr std::uint32_t none = Repeats::none;

// Operand codes in a shape key: the tag in the top byte, the rest a position
// (or, after `constant_tag`, the constant's bits in a word of their own).
constexpr std::uint64_t inner_tag = 1ull << 56, column_tag = 2ull << 56, root_tag = 3ull << 56,
                        constant_tag = 4ull << 56, fused_tag = 5ull << 56, plain_tag = 6ull << 56;

bool is_leaf_op(Op op) { return op == Op::var || op == Op::seed || op == Op::constant; }

struct VectorHash {
    std::size_t operator()(std::vector<std::uint64_t> const& v) const {
        return boost::hash_range(v.begin(), v.end());
    }
};

/// The nodes a step reads, in operand order (at most three).
struct Reads {
    std::array<std::uint32_t, 3> ids{};
    unsigned count = 0;
};

Reads reads_of(Program const& program, Instruction const& step) {
    Reads r;
    rt::for_each_step_read(program, step, [&](std::uint32_t id) {
        if (r.count < 3) r.ids[r.count] = id;
        ++r.count;
    });
    return r;
}

}  // namespace

Repeats find_repeats(Program const& program, std::size_t min_steps, bool crossing) {
    std::size_t nodes = program.nodes.size(), steps = program.step_count();
    Repeats found;
    found.repeat_of.assign(nodes, none);

    std::vector<std::uint32_t> step_of(nodes, none);
    std::vector<std::uint8_t> uses(nodes, 0);  // saturates at 2
    for (std::size_t i = 0; i < steps; ++i) {
        Instruction const& step = program.steps()[i];
        step_of[step.target] = static_cast<std::uint32_t>(i);
        rt::for_each_step_read(program, step,
                               [&](std::uint32_t id) { uses[id] = std::min(2, uses[id] + 1); });
    }
    // Output places per node, as (block, entry) in the order a table lists
    // them; only the blocks' entries are stored, as in straight-line code.
    std::vector<std::uint32_t> place_start(nodes + 1, 0);
    auto for_each_place = [&](auto&& f) {
        for (std::uint8_t k = 0; k < 3; ++k) {
            auto [start, size] = program.block(k);
            for (std::size_t e = 0; e < size; ++e)
                f(k, static_cast<std::uint32_t>(e), program.outputs[start + e]);
        }
    };
    for_each_place([&](std::uint8_t, std::uint32_t, std::uint32_t id) { ++place_start[id + 1]; });
    for (std::size_t n = 0; n < nodes; ++n) place_start[n + 1] += place_start[n];
    std::vector<std::pair<std::uint8_t, std::uint32_t>> places(place_start[nodes]);
    {
        std::vector<std::uint32_t> fill(place_start.begin(), place_start.end() - 1);
        for_each_place([&](std::uint8_t k, std::uint32_t e, std::uint32_t id) {
            places[fill[id]++] = {k, e};
        });
    }
    auto is_output = [&](std::uint32_t id) { return place_start[id + 1] != place_start[id]; };
    // Computed by a step of its own (columns and constants are leaves, never computed).
    auto computes = [&](std::uint32_t id) {
        return step_of[id] != none &&
               (program.steps()[step_of[id]].fused() || !is_leaf_op(program.nodes[id].op));
    };
    // Inside a unit: computed, read exactly once, and no output.
    auto inner = [&](std::uint32_t id) { return computes(id) && uses[id] == 1 && !is_output(id); };

    // The code of an operand's subtree, blind to which columns and roots its
    // leaves are: equal codes for subtrees that a loop can compute alike.
    std::vector<std::uint64_t> shape_code(nodes, 0);
    auto code_of = [&](std::uint32_t id) -> std::uint64_t {
        Op op = program.nodes[id].op;
        if (op == Op::constant) {
            std::size_t h = constant_tag;
            boost::hash_combine(h, std::bit_cast<std::uint64_t>(program.nodes[id].value));
            return h;
        }
        if (inner(id)) return shape_code[id];
        return op == Op::var || op == Op::seed ? column_tag : root_tag;
    };
    auto commutative = [&](Instruction const& step) {
        if (step.fused()) return true;
        Op op = program.nodes[step.target].op;
        return op == Op::add || op == Op::mul || op == Op::max || op == Op::min;
    };
    auto canonical_reads = [&](std::uint32_t id) {
        Instruction const& step = program.steps()[step_of[id]];
        Reads r = reads_of(program, step);
        if (commutative(step) && code_of(r.ids[1]) < code_of(r.ids[0])) std::swap(r.ids[0], r.ids[1]);
        return r;
    };

    // Every unit once, roots in program order: its steps, leaves and key.
    std::vector<std::uint32_t> level(nodes, 0);
    std::vector<std::uint32_t> position(nodes, none);  // inside the current unit: tree position or leaf index
    std::vector<std::uint32_t> unit_steps, unit_leaves;
    std::vector<std::uint64_t> key;
    std::vector<std::pair<std::uint32_t, unsigned>> stack;

    struct Unit {
        std::uint32_t group, steps_at, leaves_at;
    };
    std::vector<Unit> units;
    std::vector<std::uint32_t> all_steps, all_leaves, group_size, group_cone;
    std::vector<bool> group_closed;  // per group: reads columns alone, its roots read by no step
    std::unordered_map<std::vector<std::uint64_t>, std::uint32_t, VectorHash> groups;

    for (std::size_t i = 0; i < steps; ++i) {
        std::uint32_t root = program.steps()[i].target;
        if (!computes(root) || inner(root)) continue;
        // The tree, operands first, twice: in program order to find the
        // shape code of every subtree, then with the operands of commutative
        // steps in the order of their codes. The arena orders such operands
        // by hash, differently in each instance; a loop body computes them in
        // its own instance's order, which gives the same bits, as a + b and
        // b + a do (fma's factors likewise, the negation included).
        auto tree = [&](auto&& operands_of, auto&& placed) {
            stack.assign(1, {root, 0});
            while (!stack.empty()) {
                auto& [id, next] = stack.back();
                Reads r = operands_of(id);
                if (next < r.count) {
                    std::uint32_t operand = r.ids[next++];
                    if (inner(operand)) stack.emplace_back(operand, 0);
                    continue;
                }
                placed(id);
                stack.pop_back();
            }
        };
        auto in_program_order = [&](std::uint32_t id) {
            return reads_of(program, program.steps()[step_of[id]]);
        };
        tree(in_program_order, [&](std::uint32_t id) {
            Instruction const& step = program.steps()[step_of[id]];
            Reads r = reads_of(program, step);
            std::array<std::uint64_t, 3> codes{};
            for (unsigned k = 0; k < std::min(r.count, 3u); ++k) codes[k] = code_of(r.ids[k]);
            if (commutative(step) && codes[1] < codes[0]) std::swap(codes[0], codes[1]);
            std::size_t h = step.fused() ? fused_tag | step.negate
                                         : plain_tag | static_cast<unsigned>(program.nodes[id].op);
            for (unsigned k = 0; k < r.count; ++k) boost::hash_combine(h, codes[k]);
            shape_code[id] = h;
        });
        unit_steps.clear();
        tree(canonical_reads, [&](std::uint32_t id) {
            position[id] = static_cast<std::uint32_t>(unit_steps.size());
            unit_steps.push_back(step_of[id]);
        });
        // Its key, and its leaves in the order first read.
        unit_leaves.clear();
        key.clear();
        std::size_t root_places = place_start[root + 1] - place_start[root];
        key.push_back(unit_steps.size());
        key.push_back(uses[root] > 0);
        key.push_back(root_places);
        for (std::size_t p = place_start[root]; p < place_start[root + 1]; ++p)
            key.push_back(places[p].first);
        std::uint32_t depth = 0;
        for (std::uint32_t s : unit_steps) {
            Instruction const& step = program.steps()[s];
            key.push_back(step.fused()
                              ? fused_tag | step.negate
                              : plain_tag | static_cast<std::uint64_t>(program.nodes[step.target].op));
            Reads r = canonical_reads(step.target);
            std::size_t first_operand = key.size();
            for (unsigned k = 0; k < r.count; ++k) {
                std::uint32_t operand = r.ids[k];
                Op op = program.nodes[operand].op;
                if (op == Op::constant) {
                    key.push_back(constant_tag);
                    key.push_back(std::bit_cast<std::uint64_t>(program.nodes[operand].value));
                } else if (inner(operand)) {
                    key.push_back(inner_tag | position[operand]);
                } else {
                    bool column = op == Op::var || op == Op::seed;
                    if (position[operand] == none) {
                        position[operand] = static_cast<std::uint32_t>(unit_leaves.size());
                        unit_leaves.push_back(operand);
                        if (!column) depth = std::max(depth, level[operand]);
                    }
                    key.push_back((column ? column_tag : root_tag) | position[operand]);
                }
            }
            // Commutative operands of one code are a set: a * b with a and b
            // leaves is one shape whichever the arena put first.
            if (commutative(step) && program.nodes[r.ids[0]].op != Op::constant &&
                code_of(r.ids[0]) == code_of(r.ids[1]) && key[first_operand + 1] < key[first_operand])
                std::swap(key[first_operand], key[first_operand + 1]);
        }
        level[root] = depth + 1;
        key.push_back(level[root]);
        for (std::uint32_t s : unit_steps) position[program.steps()[s].target] = none;
        for (std::uint32_t leaf : unit_leaves) position[leaf] = none;

        auto [at, fresh] = groups.try_emplace(key, static_cast<std::uint32_t>(group_size.size()));
        if (fresh) {
            group_size.push_back(0);
            group_cone.push_back(static_cast<std::uint32_t>(unit_steps.size()));
            // Level 1: every leaf is a column (a root leaf raises the level).
            group_closed.push_back(uses[root] == 0 && level[root] == 1);
        }
        ++group_size[at->second];
        units.push_back({at->second, static_cast<std::uint32_t>(all_steps.size()),
                         static_cast<std::uint32_t>(all_leaves.size())});
        all_steps.insert(all_steps.end(), unit_steps.begin(), unit_steps.end());
        all_leaves.insert(all_leaves.end(), unit_leaves.begin(), unit_leaves.end());
    }
    groups.clear();

    // The shapes worth a loop become repeats, their instances in program order.
    std::vector<std::uint32_t> repeat_of_group(group_size.size(), none);
    for (std::size_t g = 0; g < group_size.size(); ++g)
        if (group_size[g] >= 2 && group_cone[g] <= loop_max_cone &&
            std::uint64_t{group_size[g]} * group_cone[g] >= min_steps && (crossing || group_closed[g])) {
            repeat_of_group[g] = static_cast<std::uint32_t>(found.repeats.size());
            found.repeats.emplace_back().cone = group_cone[g];
        }
    for (std::size_t u = 0; u < units.size(); ++u) {
        std::uint32_t r = repeat_of_group[units[u].group];
        if (r == none) continue;
        Repeat& repeat = found.repeats[r];
        auto steps_end = u + 1 < units.size() ? units[u + 1].steps_at : all_steps.size();
        auto leaves_end = u + 1 < units.size() ? units[u + 1].leaves_at : all_leaves.size();
        repeat.steps.insert(repeat.steps.end(), all_steps.begin() + units[u].steps_at,
                            all_steps.begin() + steps_end);
        repeat.leaf_count = static_cast<std::uint32_t>(leaves_end - units[u].leaves_at);
        repeat.leaves.insert(repeat.leaves.end(), all_leaves.begin() + units[u].leaves_at,
                             all_leaves.begin() + leaves_end);
        std::uint32_t root = program.steps()[repeat.steps.back()].target;
        repeat.read = uses[root] > 0;
        if (repeat.steps.size() == repeat.cone)
            for (std::size_t p = place_start[root]; p < place_start[root + 1]; ++p)
                repeat.blocks.push_back(places[p].first);
        for (std::size_t p = place_start[root]; p < place_start[root + 1]; ++p)
            repeat.places.push_back(places[p].second);
        for (std::size_t at = units[u].steps_at; at < steps_end; ++at)
            found.repeat_of[program.steps()[all_steps[at]].target] = r;
    }
    return found;
}

}  // namespace vek::jit::detail

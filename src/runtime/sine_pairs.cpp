/*
 * Pairs steps in two passes: the first files each sin or cos step under its operand's node id, the
 * second links the operands that have both.
 */
#include "runtime/sine_pairs.hpp"

#include <array>
#include <unordered_map>

namespace vek::rt {

bool sine_partners(Program const& program, std::vector<std::uint32_t>& partner) {
    auto const& all = program.steps();
    std::size_t steps = all.size();
    partner.assign(steps, no_node);
    std::unordered_map<std::uint32_t, std::array<std::uint32_t, 2>> by_operand;  // sin step, cos step
    for (std::size_t i = 0; i < steps; ++i) {
        Instruction const& step = all[i];
        if (step.fused() || step.target >= program.nodes.size()) continue;
        Op op = program.nodes[step.target].op;
        if (op != Op::sin && op != Op::cos) continue;
        auto operands = program.operands(step.target);
        if (operands.size() != 1) continue;
        auto [at, fresh] = by_operand.try_emplace(operands[0], std::array<std::uint32_t, 2>{no_node, no_node});
        // A repeated sin or cos replaces the earlier one: with sins at steps 2 and 5 and a cos at
        // 7, 5 and 7 are linked and 2 keeps no_node.
        at->second[op == Op::cos ? 1 : 0] = static_cast<std::uint32_t>(i);
    }
    bool any = false;
    for (auto const& [operand, pair] : by_operand)
        if (pair[0] != no_node && pair[1] != no_node) {
            partner[pair[0]] = pair[1];
            partner[pair[1]] = pair[0];
            any = true;
        }
    return any;
}

}  // namespace vek::rt

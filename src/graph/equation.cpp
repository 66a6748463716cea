/*
 * Builds an Equation from a filled arena, derivative structures still unset.
 */
#include "graph/equation.hpp"

namespace vek::rt {

Equation make_equation(ArenaPtr arena, std::vector<std::uint32_t> outputs) {
    Equation eq;
    // Names and size must be read before `arena` is moved from.
    eq.symbol_names = arena->names;
    eq.model_nodes = arena->size();
    eq.arena = std::move(arena);
    eq.outputs = std::move(outputs);
    return eq;
}

}  // namespace vek::rt

#pragma once
// Turning front-end results into an equation's output list, and source texts
// into expressions of one arena.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "front/expression.hpp"

namespace vek::py {

/// The output node ids of `items` in `arena`: a bare literal becomes a
/// constant; an empty list is no_graph, a deferred error no_arena, an
/// expression of another arena no_graph.
std::vector<std::uint32_t> collect_outputs(std::span<PyExpression const> items, rt::ArenaPtr const& arena);

/// Parses each text and evaluates it into `arena`; one expression per text.
std::vector<PyExpression> expressions_from_texts(std::span<std::string const> texts, rt::ArenaPtr const& arena);

}  // namespace vek::py

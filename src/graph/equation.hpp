#pragma once
// The engine's side of an equation: its arena, outputs, symbols, options and
// the derivative structures built on first need and kept for its life. The
// binding layer wraps it with the Python symbol table, the kernel slots and
// the last-value records.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/arena.hpp"
#include "runtime/program.hpp"
#include "graph/hessian_plan.hpp"
#include "graph/jacobian_pattern.hpp"
#include "graph/sparse_hessian_plan.hpp"
#include "runtime/options.hpp"

namespace vek::rt {

struct HvpParts {
    std::uint32_t value = no_node;        ///< the output differentiated
    std::vector<std::uint32_t> partial;   ///< its gradient, one node per symbol
    std::vector<std::uint32_t> product;   ///< Hessian times the direction, one node per symbol
};

struct ProductParts {
    std::vector<std::uint32_t> value;     ///< the outputs
    std::vector<std::uint32_t> product;   ///< vjp: one node per symbol; jvp: one per output
};

struct Equation {
    ArenaPtr arena;
    std::vector<std::string> symbol_names;
    std::vector<std::uint32_t> outputs;
    std::optional<JacobianPattern> jacobian_pattern;
    std::optional<std::vector<HessianPlan>> hessian_colours;
    /// The fused Hessian tape of a several-output equation: its steps and copies
    /// of the nodes they evaluate, so evaluation never reads the growing arena.
    std::optional<Program> hessian_tape;
    /// The only output's Hessian entries in row-major order; never stored in graph files.
    std::optional<SparseHessianPlan> sparse_hessian;
    /// The Hessian of the weighted sum of the outputs over their union
    /// pattern, the weights read from seed columns; never stored in graph files.
    std::optional<SparseHessianPlan> weighted_hessian;
    std::optional<HvpParts> hvp_parts;
    std::optional<ProductParts> vjp_parts;
    std::optional<ProductParts> jvp_parts;
    jit::Options options;
    std::uint32_t model_nodes = 0;
    bool loaded = false;

    std::size_t arity() const { return symbol_names.size(); }
};

/// A fresh equation from an arena a front end filled.
Equation make_equation(ArenaPtr arena, std::vector<std::uint32_t> outputs);

}  // namespace vek::rt

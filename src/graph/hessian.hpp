#pragma once
// Second derivatives by compression. Each output's Hessian sparsity pattern is
// coloured so that columns of one colour share no row; one gradient of the sum
// of a colour's first derivatives then yields every entry of those columns.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <boost/dynamic_bitset.hpp>

#include "core/arena.hpp"
#include "graph/equation.hpp"
#include "runtime/program.hpp"
#include "graph/hessian_plan.hpp"
#include "runtime/incidence.hpp"

namespace vek::rt {

/// The structurally non-zero entries as index lists: the rows of each column
/// (symbol) and the columns of each row, ascending.
using HessianPattern = Incidence;

/// One bit per arena node: the roots and every node reachable through operands.
boost::dynamic_bitset<> reachable_nodes(Arena const& arena, std::span<std::uint32_t const> roots);

/// The structural Hessian pattern of one output over all symbols; always symmetric.
HessianPattern hessian_sparsity(Arena const& arena, std::uint32_t output);

/// The compression plan of one output; appends its derivative nodes to the arena.
HessianPlan build_hessian_plan(Arena& arena, std::uint32_t output);

/// The same from the output's `value` and `partial` (its gradient) and its
/// pattern, when the caller has both already.
HessianPlan build_hessian_plan(Arena& arena, HessianPlan plan, HessianPattern const& pattern);

/// Receives colour c and the gradient of the sum of the first derivatives of
/// c's columns: entry k is the sum of those columns' Hessian entries in row k.
using ColorSweepVisitor = std::function<void(std::size_t, std::vector<std::uint32_t> const&)>;

/// One gradient sweep per colour of `color` that has columns, in colour order.
void for_each_color_sweep(Arena& arena, std::vector<std::uint32_t> const& partial, std::span<std::uint64_t const> color,
                          ColorSweepVisitor const& visit);

/// One plan per output, built on first use and kept in the equation.
std::vector<HessianPlan> const& hessian_plans(Equation& eq);

/// Colours of the first output's plan; 0 without symbols or without outputs.
std::uint64_t hessian_colors(Equation& eq);

/// Writes the dense n x n block of every point from the compressed entry
/// columns (one array of npoints values per entry, in cell order): element
/// (k, j) starts at (k * n + j) * npoints; entries with no position are 0.0.
void expand_hessian(Coloring const& coloring, std::span<double const* const> entry_columns, std::span<double> dense,
                    std::size_t n, std::size_t npoints);

/// The fused tape of a several-output equation, built on first use: one step
/// per node reachable from every plan, products feeding adds fused.
Program const& hessian_tape(Equation& eq);

/// Where one point's results of every output go: value m, gradient m x n,
/// hessian m x n x n (output i, row k, column j at (i * n + k) * n + j).
struct HessianResults {
    std::span<double> value;
    std::span<double> gradient;
    std::span<double> hessian;
};

/// Evaluates the tape at one point (`inputs`: the symbols, then any seed
/// columns) and extracts every plan's results. Reads only the tape and the
/// plans, never the arena, so it may run while the arena grows.
void evaluate_hessian_tape(Program const& tape, std::span<HessianPlan const> plans, std::span<double const> inputs,
                           HessianResults out);

}  // namespace vek::rt

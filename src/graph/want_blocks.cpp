/*
 * Turns a Want into the node lists a program computes, then lowers them. Both build functions go
 * through want_blocks, so whole and point programs of one kind share blocks and extras. The Hvp,
 * Vjp and Jvp structures stay in the Equation after their first request, so later requests reuse
 * them.
 */
#include "graph/derivatives.hpp"

// What each kind of result lowers: its three output blocks and scatter data,
// with the derivative structures they read built on first use, and the
// programs lowered from them.

#include <utility>

#include "core/py_error.hpp"
#include "core/vector_maths.hpp"
#include "graph/hessian.hpp"
#include "graph/sparse_hessian.hpp"

namespace vek::rt {
namespace {

// Differentiates twice: the gradient, weighted by the direction and summed, becomes one node whose
// own gradient is the product. For x*y and direction (u, v) the sum is u*y + v*x, with gradient
// (v, u). Only one output is allowed; any other count raises before anything is stored.
HvpParts const& hvp_parts(Equation& eq) {
    if (!eq.hvp_parts) {
        if (eq.outputs.size() != 1) py::raise(errc::not_univariate, several_outputs_note(eq.outputs.size()));
        Arena& arena = *eq.arena;
        GradientList g = gradient(arena, eq.outputs[0]);
        std::uint32_t directional = as_node(arena, weighted_sum(arena, g.by_symbol));
        GradientList h = gradient(arena, directional);
        eq.hvp_parts = HvpParts{g.output, std::move(g.by_symbol), std::move(h.by_symbol)};
    }
    return *eq.hvp_parts;
}

// A single gradient of the weighted outputs gives the whole product: outputs x*y and x+y with
// weights u and v have the gradient (u*y + v, u*x + v).
ProductParts const& vjp_parts(Equation& eq) {
    if (!eq.vjp_parts) {
        Arena& arena = *eq.arena;
        std::uint32_t weighted = as_node(arena, weighted_sum(arena, eq.outputs));
        eq.vjp_parts = ProductParts{eq.outputs, gradient(arena, weighted).by_symbol};
    }
    return *eq.vjp_parts;
}

ProductParts const& jvp_parts(Equation& eq) {
    if (!eq.jvp_parts) eq.jvp_parts = ProductParts{eq.outputs, tangents(*eq.arena, eq.outputs)};
    return *eq.jvp_parts;
}

// Rows are delimited by rowptr: {0, 2, 3} with col {0, 1, 1} puts two entries in row 0 and one in
// row 1. block1 must be the same pattern's partial, since its entries are placed by these arrays.
void attach_jacobian(JacobianPattern const& jp, LowerExtras& extras) {
    extras.jacobian_rows = jp.pattern.rowptr;
    extras.jacobian_cols = jp.pattern.col;
    extras.dense_columns = jp.pattern.columns;
}

Program with_maths(Equation const& eq, Program program) {
    // Without AVX2 and FMA the vector functions cannot run; libm serves.
    program.vector_maths = eq.options.codegen.veclib == jit::VecLib::SLEEF && vector_maths_width() > 0;
    return program;
}

}  // namespace

WantBlocks want_blocks(Equation& eq, Want want) {
    WantBlocks blocks;
    // Gradient shares the Jacobian case below and differs only here, in leaving block0 empty.
    if (want != Want::Gradient && want != Want::SparseHessianEntries) blocks.block0 = eq.outputs;
    std::uint64_t const symbols = eq.arena->names.size();
    switch (want) {
        case Want::Value: break;
        case Want::Jacobian:
        case Want::Gradient: {
            JacobianPattern const& jp = jacobian_pattern(eq);
            blocks.block1 = jp.partial;
            attach_jacobian(jp, blocks.extras);
            break;
        }
        case Want::Hessian: {
            JacobianPattern const& jp = jacobian_pattern(eq);
            blocks.block1 = jp.partial;
            attach_jacobian(jp, blocks.extras);
            std::vector<HessianPlan> const& plans = hessian_plans(eq);
            // Without a plan, block2 and its scatter data stay empty. The compressed entries and
            // the three arrays must come from the same plan to be spread back into a Hessian.
            if (!plans.empty()) {
                blocks.block2 = plans[0].compressed;
                blocks.extras.hessian_color = plans[0].coloring.color;
                blocks.extras.hessian_scatter = plans[0].coloring.scatter;
                blocks.extras.hessian_cell = plans[0].coloring.cell;
            }
            break;
        }
        case Want::SparseHessian: {
            JacobianPattern const& jp = jacobian_pattern(eq);
            blocks.block1 = jp.partial;
            attach_jacobian(jp, blocks.extras);
            blocks.block2 = sparse_hessian_plan(eq).entries;
            break;
        }
        case Want::SparseHessianEntries: {
            blocks.block2 = sparse_hessian_plan(eq).entries;
            break;
        }
        case Want::WeightedHessian: {
            JacobianPattern const& jp = jacobian_pattern(eq);
            blocks.block1 = jp.partial;
            attach_jacobian(jp, blocks.extras);
            blocks.block2 = weighted_hessian_plan(eq).entries;
            // One weight per output, not per symbol: three outputs of two symbols need three
            // columns.
            blocks.extras.direction_columns = eq.outputs.size();
            break;
        }
        case Want::Hvp: {
            HvpParts const& parts = hvp_parts(eq);
            JacobianPattern const& jp = jacobian_pattern(eq);
            blocks.block1 = jp.partial;
            blocks.block2 = parts.product;
            attach_jacobian(jp, blocks.extras);
            blocks.extras.direction_columns = symbols;
            break;
        }
        case Want::Vjp:
            blocks.block1 = vjp_parts(eq).product;
            blocks.extras.direction_columns = eq.outputs.size();
            break;
        case Want::Jvp:
            blocks.block1 = jvp_parts(eq).product;
            blocks.extras.direction_columns = symbols;
            break;
    }
    return blocks;
}

Program build_program(Equation& eq, Want want, NodeIds ids) {
    WantBlocks blocks = want_blocks(eq, want);
    return with_maths(eq, lower(*eq.arena, blocks.block0, blocks.block1, blocks.block2, std::move(blocks.extras),
                                eq.options.codegen.contract, ids));
}

// The lean result may lack the node copies that fingerprint reads, so a slot replaces it with
// build_program's before compiling.
Program build_point_program(Equation& eq, Want want) {
    WantBlocks blocks = want_blocks(eq, want);
    return with_maths(eq, lower_for_points(*eq.arena, blocks.block0, blocks.block1, blocks.block2,
                                           std::move(blocks.extras), eq.options.codegen.contract));
}

}  // namespace vek::rt

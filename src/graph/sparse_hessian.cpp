#include "graph/sparse_hessian.hpp"

#include <algorithm>
#include <cassert>
#include <numeric>

#include "core/py_error.hpp"
#include "graph/derivatives.hpp"
#include "graph/hessian.hpp"
#include "runtime/star_coloring.hpp"

namespace vek::rt {

SparseHessianPlan sparse_plan_from_cells(HessianPlan const& plan) {
    Coloring const& coloring = plan.coloring;
    std::size_t const n = coloring.color.size();
    std::uint64_t const colors = coloring.colors();
    SparseHessianPlan sparse;
    sparse.kind = Want::Hessian;
    sparse.colors = colors;
    sparse.pattern.columns = n;
    sparse.pattern.rowptr.assign(n + 1, 0);
    for (std::uint64_t c = 0; c < colors; ++c)
        for (std::size_t k = 0; k < n; ++k)
            if (coloring.scatter[c * n + k] != no_entry) ++sparse.pattern.rowptr[k + 1];
    for (std::size_t k = 0; k < n; ++k) sparse.pattern.rowptr[k + 1] += sparse.pattern.rowptr[k];

    // Each row's (column, cell) pairs, sorted by column: a row holds at most
    // one entry per colour, so the sort is over few elements.
    std::uint64_t const entries = sparse.pattern.rowptr[n];
    sparse.pattern.col.resize(entries);
    sparse.entry_of_output.assign(entries, no_entry);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> row;
    for (std::size_t k = 0; k < n; ++k) {
        row.clear();
        for (std::uint64_t c = 0; c < colors; ++c)
            if (std::uint64_t j = coloring.scatter[c * n + k]; j != no_entry) row.emplace_back(j, coloring.cell[c * n + k]);
        std::sort(row.begin(), row.end());
        std::uint64_t at = sparse.pattern.rowptr[k];
        for (auto [j, cell] : row) {
            sparse.pattern.col[at] = static_cast<std::uint32_t>(j);
            sparse.entry_of_output[cell] = at++;
        }
    }
    assert(std::none_of(sparse.entry_of_output.begin(), sparse.entry_of_output.end(),
                        [](std::uint64_t e) { return e == no_entry; }) &&
           "every cell of a distance-2 plan is one pattern entry");
    return sparse;
}

SparseHessianPlan star_plan(Arena& arena, std::vector<std::uint32_t> const& partial, HessianPattern const& pattern,
                             std::vector<std::uint32_t> const& color) {
    std::size_t const n = pattern.size();
    SparseHessianPlan sparse;
    sparse.kind = Want::SparseHessian;
    sparse.pattern.columns = n;
    sparse.pattern.rowptr.assign(pattern.row_start.begin(), pattern.row_start.end());
    sparse.pattern.col = pattern.row_columns;
    std::vector<std::uint64_t> const wide(color.begin(), color.end());
    std::vector<std::vector<std::uint32_t>> sweeps;
    for_each_color_sweep(arena, partial, wide, [&](std::size_t c, std::vector<std::uint32_t> const& rows) {
        sweeps.resize(c + 1);
        sweeps[c] = rows;
    });
    sparse.colors = sweeps.size();
    for (StarRead read : star_reads(pattern, color)) sparse.entries.push_back(sweeps[read.color][read.row]);
    sparse.entry_of_output.resize(sparse.entries.size());
    std::iota(sparse.entry_of_output.begin(), sparse.entry_of_output.end(), std::uint64_t{0});
    return sparse;
}

namespace {

std::size_t color_count(std::vector<std::uint32_t> const& color) {
    return color.empty() ? 0 : *std::max_element(color.begin(), color.end()) + 1;
}

// Whether `star` colours are fewer than distance-2 colouring needs. Every
// distance-2 colouring needs at least as many colours as the widest row has
// entries, so when star colouring is below that the distance-2 colouring,
// whose conflict walks cost the square of each row, is never computed: an
// arrowhead's hub row would make it quadratic.
bool star_needs_fewer(HessianPattern const& pattern, std::size_t star) {
    std::size_t widest = 0;
    for (std::uint32_t k = 0; k < pattern.size(); ++k) widest = std::max(widest, pattern.columns(k).size());
    return star < widest || star < color_count(distance2_colors(pattern));
}

// Each colour costs one symbolic gradient sweep, and its nodes one pass of
// the program per point, so the colouring with fewer colours wins; a tie
// keeps distance-2, which reads every entry from its own triangle.
//
// The colour sweeps build their derivatives in the lean forms, so the plan's
// program is its own: the dense Hessian's stored plan (which graph files
// keep, and whose entries follow the rule forms) is neither used nor made
// here, only its colour count read when it exists. The first derivatives
// they differentiate are the rule-form gradient every other result shares
// (lean ones would save a fifth of the Hessian's steps on chained sums of
// squares, 707 against 906 at 100 symbols, for a gradient sweep of its own).
SparseHessianPlan choose_plan(Equation& eq) {
    Arena& arena = *eq.arena;
    std::uint32_t const output = eq.outputs.front();
    std::vector<std::uint32_t> partial = output_gradient(eq, 0).by_symbol;
    LeanForms lean;
    HessianPattern pattern = hessian_sparsity(arena, output);
    std::vector<std::uint32_t> star = star_colors(pattern);
    bool const star_wins =
        !star.empty() && (eq.hessian_colours ? color_count(star) < eq.hessian_colours->front().coloring.colors()
                                             : star_needs_fewer(pattern, color_count(star)));
    if (star_wins) return star_plan(arena, partial, pattern, star);
    HessianPlan cells;
    cells.value = output;
    cells.partial = std::move(partial);
    cells = build_hessian_plan(arena, std::move(cells), pattern);
    SparseHessianPlan sparse = sparse_plan_from_cells(cells);
    sparse.kind = Want::SparseHessian;
    sparse.entries = std::move(cells.compressed);
    return sparse;
}

}  // namespace

SparseHessianPlan const& sparse_hessian_plan(Equation& eq) {
    if (eq.outputs.size() != 1) py::raise(errc::not_univariate);
    if (!eq.sparse_hessian) eq.sparse_hessian = choose_plan(eq);
    return *eq.sparse_hessian;
}

SparseHessianPlan const& weighted_hessian_plan(Equation& eq) {
    if (eq.weighted_hessian) return *eq.weighted_hessian;
    Arena& arena = *eq.arena;
    std::uint32_t const lagrangian = as_node(arena, weighted_sum(arena, eq.outputs));
    // A seed is neither differentiated nor part of any pattern, so the
    // gradient is the vector-Jacobian product and the pattern the union.
    std::vector<std::uint32_t> const partial = gradient(arena, lagrangian).by_symbol;
    HessianPattern pattern = hessian_sparsity(arena, lagrangian);
    std::vector<std::uint32_t> color = star_colors(pattern);
    std::vector<std::uint32_t> distance2;
    if (color.empty() || color_count(color) > 2) distance2 = distance2_colors(pattern);
    // A distance-2 colouring is a star colouring too: star_reads then reads
    // every entry from its own column.
    if (color.empty() || (!distance2.empty() && color_count(distance2) < color_count(color))) color = std::move(distance2);
    SparseHessianPlan plan = star_plan(arena, partial, pattern, color);
    plan.kind = Want::WeightedHessian;
    eq.weighted_hessian = std::move(plan);
    return *eq.weighted_hessian;
}

TriangleEntries triangle_entries(SparsePattern const& pattern, Triangle triangle) {
    TriangleEntries out;
    std::size_t const rows = pattern.rowptr.size() - 1;
    out.pattern.columns = pattern.columns;
    out.pattern.rowptr.assign(1, 0);
    out.position.assign(pattern.col.size(), no_entry);
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::uint64_t at = pattern.rowptr[i]; at < pattern.rowptr[i + 1]; ++at) {
            std::uint32_t const j = pattern.col[at];
            bool const kept = triangle == Triangle::Both || (triangle == Triangle::Lower ? j <= i : j >= i);
            if (!kept) continue;
            out.position[at] = out.pattern.col.size();
            out.pattern.col.push_back(j);
        }
        out.pattern.rowptr.push_back(out.pattern.col.size());
    }
    return out;
}

}  // namespace vek::rt

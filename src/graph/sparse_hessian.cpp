#include "graph/sparse_hessian.hpp"

#include <algorithm>
#include <cassert>

#include "core/py_error.hpp"
#include "graph/hessian.hpp"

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

SparseHessianPlan const& sparse_hessian_plan(Equation& eq) {
    if (eq.outputs.size() != 1) py::raise(errc::not_univariate);
    if (!eq.sparse_hessian) eq.sparse_hessian = sparse_plan_from_cells(hessian_plans(eq).front());
    return *eq.sparse_hessian;
}

}  // namespace vek::rt

/*
 * Computes values, derivatives and products for the Python methods. Each public function turns its
 * inputs into point blocks, checks the caller's `out` against them, and then, on the usual path,
 * fetches the program for its kind and point count, makes the result blocks and lets a sweep fill
 * their columns. Results go to the sweep in three positional slots, with an empty span for a slot
 * the kind does not use. The Hessian of several outputs leaves this path and evaluates a tape at a
 * single point.
 */
#include "py/evaluate.hpp"

#include <fmt/format.h>

#include "core/py_error.hpp"
#include "eval/sweep.hpp"
#include "graph/derivatives.hpp"
#include "graph/hessian.hpp"
#include "py/points.hpp"
#include "py/result_blocks.hpp"

namespace pb = pybind11;

namespace vek::py {
namespace {

using rt::Want;
using Columns = std::span<double* const>;

std::int64_t count(std::size_t n) { return static_cast<std::int64_t>(n); }

std::size_t block_size(rt::CompiledProgram const& c, unsigned k) { return c.graph->block(k).second; }

void run(PyEquation& e, Want want, rt::CompiledProgram const& c, PointBlock const& p, rt::ResultBlocks const& r) {
    // Constructing the lock object releases nothing; the thread state is saved only when the sweep
    // calls release(). Whatever needs Python, such as making result arrays, is therefore done by
    // the callers before this point.
    GilLock gil;
    rt::sweep(e.cache, want, c, view(p.columns), p.npoints, r, gil);
}

void run_directional(PyEquation& e, Want want, rt::CompiledProgram const& c, PointBlock const& p,
                     PointBlock const& d, rt::ResultBlocks const& r) {
    GilLock gil;
    rt::sweep_directional(e.cache, want, c, view(p.columns), p.npoints, view(d.columns), d.npoints, r, gil);
}

// Shape (n) for one point or (n, N) for a batch: products over symbols have
// no outputs axis.
ResultShape symbol_product_shape(std::size_t n, PointBlock const& p) {
    // The test is on `batch` and not on the number of points, so an (n, 1) input keeps its
    // trailing axis: with n = 2 the shape is (2) for a plain point, (2, 1) for a batch of one and
    // (2, 5) for five.
    ResultShape shape;
    shape.extents[shape.count++] = count(n);
    if (p.batch) shape.extents[shape.count++] = count(p.npoints);
    return shape;
}

/// The caller's result arrays for a method of `results` results: `out` is one
/// array for one result, a tuple or list of that many for several, an entry
/// None leaving that result to a fresh array. Checked against the inputs the
/// sweep reads, so that no result overwrites points still to be read.
struct Outs {
    std::array<pb::handle, 3> arrays{};
    pb::object keep;  ///< the sequence the handles point into

    Outs(pb::handle out, std::size_t results, std::initializer_list<PointBlock const*> inputs) {
        // With nothing given, the handles stay null and there is no caller's memory that could
        // overlap the inputs.
        if (!out || out.is_none()) return;
        if (results == 1) {
            arrays[0] = out;
        } else {
            // An array is a sequence too: without this test a (2, N) array passed for two results
            // would be split into its rows.
            if (!pb::isinstance<pb::tuple>(out) && !pb::isinstance<pb::list>(out))
                throw pb::type_error(fmt::format("out: a tuple of {} arrays (or None for a fresh one), one per "
                                                 "result; got {}",
                                                 results, Py_TYPE(out.ptr())->tp_name));
            // Copying a list into a tuple fixes its entries: the tuple keeps its own references,
            // so the bare handles stay valid even if the caller's list changes while the
            // interpreter lock is released.
            keep = pb::tuple(pb::reinterpret_borrow<pb::object>(out));
            auto items = keep.cast<pb::tuple>();
            if (items.size() != results)
                throw pb::value_error(
                    fmt::format("out: {} arrays, one per result; got {}", results, items.size()));
            for (std::size_t k = 0; k < results; ++k) arrays[k] = items[k];
        }
        std::span<PointBlock const* const> sources(inputs.begin(), inputs.size());
        refuse_overlap(std::span<pb::handle const>(arrays.data(), results), sources);
    }
    pb::handle operator[](std::size_t k) const { return arrays[k]; }
};

pb::tuple hessian_of_several(PyEquation& e, PointBlock const& p, Outs const& out) {
    // A batch of one point, shape (n, 1), is accepted; only a batch of another size is refused.
    if (p.batch && p.npoints != 1)
        raise(errc::wrong_column_count,
              fmt::format("the Hessian of {} outputs is taken at one point at a time; got {} points",
                          e.eq.outputs.size(), p.npoints));
    std::size_t m = e.eq.outputs.size(), n = e.eq.arity();
    auto const& plans = rt::hessian_plans(e.eq);
    rt::Program const& tape = rt::hessian_tape(e.eq);
    // Gathers the point into one contiguous vector, taking row 0 of each symbol's column, as the
    // tape wants its inputs side by side.
    std::vector<double> inputs(n);
    for (std::size_t i = 0; i < n; ++i) inputs[i] = p.columns[i][0];
    DenseBlock value = make_dense_block(result_shape({count(m)}, m, p), 1, out[0]);
    DenseBlock grad = make_dense_block(result_shape({count(m), count(n)}, m, p), 1, out[1]);
    DenseBlock hess = make_dense_block(result_shape({count(m), count(n), count(n)}, m, p), 1, out[2]);
    {
        // The inner braces end the release before make_tuple, which needs the interpreter lock.
        // The code inside touches plain memory only. With m = 2 and n = 3 the three spans cover 2,
        // 6 and 18 doubles.
        pb::gil_scoped_release unlocked;
        rt::evaluate_hessian_tape(tape, plans, inputs,
                                  rt::HessianResults{{value.data, m}, {grad.data, m * n}, {hess.data, m * n * n}});
    }
    return pb::make_tuple(value.array, grad.array, hess.array);
}

}  // namespace

pb::object evaluate(PyEquation& e, pb::handle x, pb::handle out_) {
    PointBlock p;
    to_point_block(x, e, p);
    Outs out(out_, 1, {&p});
    // Holding the shared_ptr keeps the program alive through the sweep, even if the equation's
    // slots come to hold another one meanwhile.
    auto c = program_for(e, Want::Value, p.npoints);
    ValueBlock value(e, p, out[0]);
    run(e, Want::Value, *c, p, {value.columns(), Columns{}, Columns{}});
    return value.result();
}

pb::object gradient(PyEquation& e, pb::handle x, pb::handle out_) {
    PointBlock p;
    to_point_block(x, e, p);
    Outs out(out_, 1, {&p});
    auto c = program_for(e, Want::Gradient, p.npoints);
    PatternBlock grad = dense_jacobian(e, p, out[0]);
    run(e, Want::Gradient, *c, p, {Columns{}, view(grad.columns), Columns{}});
    return grad.array;
}

pb::tuple jacobian(PyEquation& e, pb::handle x, pb::handle out_) {
    PointBlock p;
    to_point_block(x, e, p);
    Outs out(out_, 2, {&p});
    auto c = program_for(e, Want::Jacobian, p.npoints);
    ValueBlock value(e, p, out[0]);
    PatternBlock jac = dense_jacobian(e, p, out[1]);
    run(e, Want::Jacobian, *c, p, {value.columns(), view(jac.columns), Columns{}});
    return pb::make_tuple(value.result(), jac.array);
}

pb::tuple hessian(PyEquation& e, pb::handle x, pb::handle out_) {
    PointBlock p;
    to_point_block(x, e, p);
    Outs out(out_, 3, {&p});
    // Taken after the conversion and the `out` check, which both paths share, but before
    // program_for, since the tape path does not use the Hessian program.
    if (e.eq.outputs.size() != 1) return hessian_of_several(e, p, out);
    std::size_t n = e.eq.arity();
    auto c = program_for(e, Want::Hessian, p.npoints);
    ValueBlock value(e, p, out[0]);
    PatternBlock grad = dense_jacobian(e, p, out[1]);
    // The sweep writes the entries in the program's own compact layout, one column per entry of
    // block 2. They go to scratch memory because the caller's array has the dense layout.
    ScratchBlock entries = make_scratch_block(block_size(*c, 2), p.npoints);
    run(e, Want::Hessian, *c, p, {value.columns(), view(grad.columns), view(entries.columns)});
    DenseBlock dense = make_dense_block(result_shape({1, count(n), count(n)}, 1, p), p.npoints, out[2]);
    std::span<double const* const> entry_columns(entries.columns.data(), entries.columns.size());
    // Spreads the compact entries over the dense array by the colouring of the only output, hence
    // front(). For n = 2 and 5 points the target holds 2*2*5 = 20 doubles.
    rt::expand_hessian(rt::hessian_plans(e.eq).front().coloring, entry_columns, {dense.data, n * n * p.npoints}, n,
                       p.npoints);
    return pb::make_tuple(value.result(), grad.array, dense.array);
}

pb::tuple jvp(PyEquation& e, pb::handle direction, pb::handle point, pb::handle out_) {
    PointBlock p, d;
    to_point_block(point, e, p);
    // The direction is converted after the point although it comes first in the call, so when both
    // are malformed the point's error is the one raised.
    to_point_block(direction, e, d, PointRole::direction);
    Outs out(out_, 2, {&p, &d});
    std::size_t m = e.eq.outputs.size();
    auto c = program_for(e, Want::Jvp, p.npoints);
    ValueBlock value(e, p, out[0]);
    ColumnBlock product = make_column_block(result_shape({count(m)}, m, p), m, p.npoints, out[1]);
    run_directional(e, Want::Jvp, *c, p, d, {value.columns(), view(product.columns), Columns{}});
    return pb::make_tuple(value.result(), product.array);
}

pb::tuple vjp(PyEquation& e, pb::handle weights, pb::handle point, pb::handle out_) {
    PointBlock p, w;
    to_point_block(point, e, p);
    // Weights go by output and the product by symbol, so they need a converter of their own: with
    // m = 2, n = 3 and 5 points, weights are (2, 5) and the product is (3, 5).
    to_weight_block(weights, e, w);
    Outs out(out_, 2, {&p, &w});
    auto c = program_for(e, Want::Vjp, p.npoints);
    ValueBlock value(e, p, out[0]);
    ColumnBlock product = make_column_block(symbol_product_shape(e.eq.arity(), p), e.eq.arity(), p.npoints, out[1]);
    run_directional(e, Want::Vjp, *c, p, w, {value.columns(), view(product.columns), Columns{}});
    return pb::make_tuple(value.result(), product.array);
}

pb::tuple hvp(PyEquation& e, pb::handle direction, pb::handle point, pb::handle out_) {
    // Checked before any conversion, so an equation of several outputs is refused whatever the
    // arguments are.
    if (e.eq.outputs.size() != 1) raise(errc::not_univariate, rt::several_outputs_note(e.eq.outputs.size()));
    PointBlock p, d;
    to_point_block(point, e, p);
    to_point_block(direction, e, d, PointRole::direction);
    Outs out(out_, 3, {&p, &d});
    auto c = program_for(e, Want::Hvp, p.npoints);
    ValueBlock value(e, p, out[0]);
    PatternBlock grad = dense_jacobian(e, p, out[1]);
    ColumnBlock product = make_column_block(symbol_product_shape(e.eq.arity(), p), e.eq.arity(), p.npoints, out[2]);
    // Here the gradient takes the second slot and the product the third, whereas jvp and vjp,
    // which return no gradient, put their product in the second.
    run_directional(e, Want::Hvp, *c, p, d, {value.columns(), view(grad.columns), view(product.columns)});
    return pb::make_tuple(value.result(), grad.array, product.array);
}

}  // namespace vek::py

// Sparse Hessians of arrowhead functions (every symbol interacts with the
// last one): the distance-2 plan of the dense Hessian (n colours) against the
// star-coloured sparse plan (2 colours), measured in the same run. For each:
// the colours, the time to build the plan (the symbolic gradient sweeps), the
// program's steps and the interpreter's batch time a point over all entries.
// Build and run with benchmarks/run.sh, or by hand:
//
// clang-format off
//   g++ -O3 -DNDEBUG -std=c++20 -ffp-contract=off -Isrc benchmarks/arrowhead_bench.cpp src/eval/interpreter.cpp src/graph/*.cpp src/runtime/options.cpp src/runtime/color_columns.cpp src/runtime/star_coloring.cpp src/runtime/incidence.cpp src/core/*.cpp -lfmt -o build/bench/arrowhead_bench
// clang-format on

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>

#include "graph/derivatives.hpp"
#include "graph/hessian.hpp"
#include "graph/sparse_hessian.hpp"
#include "program_timing.hpp"

namespace {

using namespace vek::rt;
using namespace vek::rt::bench;

constexpr std::size_t npoints = 2'000;

/// sum over i < n - 1 of (x[i]^2 - h)^2 + exp(x[i] h) sin(x[i]), h the last symbol.
Equation arrowhead(std::size_t n) {
    auto arena = std::make_shared<Arena>();
    std::vector<std::uint32_t> x;
    for (std::size_t i = 0; i < n; ++i) x.push_back(arena->symbol(fmt::format("x{:05}", i)));
    std::uint32_t hub = x.back();
    auto mul = [&](std::uint32_t a, std::uint32_t b) { return arena->apply(Op::mul, a, b); };
    auto add = [&](std::uint32_t a, std::uint32_t b) { return arena->apply(Op::add, a, b); };
    std::uint32_t sum = arena->constant_node(0.0);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        std::uint32_t valley = add(mul(x[i], x[i]), arena->apply(Op::neg, hub));
        std::uint32_t wave = mul(arena->apply(Op::exp, mul(x[i], hub)), arena->apply(Op::sin, x[i]));
        sum = add(sum, add(mul(valley, valley), wave));
    }
    return make_equation(arena, {sum});
}

double seconds(std::function<void()> const& run) {
    auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Row {
    std::uint64_t colors = 0;
    double build_s = 0.0;
    std::size_t steps = 0;
    double point_ns = 0.0;
};

Row measure(Equation& eq, Want kind, std::function<std::uint64_t()> const& build_plan) {
    Row row;
    row.build_s = seconds([&] { row.colors = build_plan(); });
    Program program = build_program(eq, kind);
    row.steps = program.step_count();
    Buffers buffers(program, npoints);
    row.point_ns = 1e9 * best_time(run_batch_mode, program, buffers) / npoints;
    return row;
}

}  // namespace

int main() {
    fmt::print("{} points, interpreter batch mode; build = the plan's symbolic sweeps\n\n", npoints);
    fmt::print("{:>6} {:>12} {:>8} {:>10} {:>8} {:>10} {:>10} {:>10}\n", "n", "plan", "colours", "build s", "x star",
               "steps", "ns/point", "x star");
    for (std::size_t n : {100, 1000}) {
        Equation star_eq = arrowhead(n), dense_eq = arrowhead(n);
        Row star = measure(star_eq, Want::SparseHessian, [&] { return sparse_hessian_plan(star_eq).colors; });
        Row distance2 = measure(dense_eq, Want::Hessian, [&] { return hessian_colors(dense_eq); });
        for (auto const& [name, row] : {std::pair{"star", star}, std::pair{"distance-2", distance2}})
            fmt::print("{:>6} {:>12} {:>8} {:>10.3f} {:>8.2f} {:>10} {:>10.1f} {:>10.2f}\n", n, name, row.colors,
                       row.build_s, row.build_s / star.build_s, row.steps, row.point_ns, row.point_ns / star.point_ns);
    }
}

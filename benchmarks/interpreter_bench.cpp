// Interpreter throughput: batch mode against point mode, measured in the same
// run over the same points. Build and run with benchmarks/run.sh, or by hand:
//
// clang-format off
//   g++ -O3 -DNDEBUG -std=c++20 -ffp-contract=off -Isrc benchmarks/interpreter_bench.cpp src/eval/interpreter.cpp src/graph/*.cpp src/runtime/options.cpp src/runtime/color_columns.cpp src/runtime/star_coloring.cpp src/runtime/incidence.cpp src/core/*.cpp -lfmt -o build/bench/interpreter_bench
// clang-format on
//
// For every workload it prints the program's step count, points per second in
// point mode (the baseline), in batch mode with the x86-64 baseline registers
// and in batch mode as picked for this processor, the cost per step and point,
// and the speed-up of each batch runner over point mode.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "eval/interpreter.hpp"
#include "graph/derivatives.hpp"
#include "program_timing.hpp"

namespace {

using namespace vek::rt;
using namespace vek::rt::bench;

constexpr std::size_t npoints = 100'000;

struct Workload {
    std::string name;
    Program program;
};

/// sum over i of 100 (x[i+1] - x[i]^2)^2 + (1 - x[i])^2, the symbols named so
/// that their byte order is their index order.
Equation rosenbrock(std::size_t symbols) {
    auto arena = std::make_shared<Arena>();
    std::vector<std::uint32_t> x;
    for (std::size_t i = 0; i < symbols; ++i) x.push_back(arena->symbol(fmt::format("x{:03}", i)));
    auto constant = [&](double v) { return arena->constant_node(v); };
    auto sub = [&](std::uint32_t a, std::uint32_t b) { return arena->apply(Op::add, a, arena->apply(Op::neg, b)); };
    auto square = [&](std::uint32_t a) { return arena->apply(Op::mul, a, a); };
    std::uint32_t sum = constant(0.0);
    for (std::size_t i = 0; i + 1 < symbols; ++i) {
        auto valley = arena->apply(Op::mul, constant(100.0), square(sub(x[i + 1], square(x[i]))));
        sum = arena->apply(Op::add, sum, arena->apply(Op::add, valley, square(sub(constant(1.0), x[i]))));
    }
    return make_equation(arena, {sum});
}

/// A chain of `nodes` random operations over 20 symbols: each node combines
/// the previous one with an earlier node, so every node is live. Bounded
/// operations are mixed in so that values stay finite and libm stays on its
/// ordinary paths.
Program random_expression(std::size_t nodes) {
    Arena arena;
    std::mt19937_64 rng(20240601);
    std::vector<std::uint32_t> pool;
    for (int i = 0; i < 20; ++i) pool.push_back(arena.symbol(fmt::format("s{:02}", i)));
    Op const unary[] = {Op::sin, Op::cos, Op::tanh, Op::atan, Op::neg, Op::abs, Op::exp, Op::sqrt};
    Op const binary[] = {Op::add, Op::mul, Op::add, Op::mul, Op::max, Op::min, Op::hypot, Op::div, Op::atan2, Op::lt};
    std::uint32_t last = pool.back();
    auto pick = [&] { return pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng)]; };
    while (arena.size() < nodes) {
        unsigned kind = std::uniform_int_distribution<unsigned>(0, 9)(rng);
        if (kind < 3) {
            Op op = unary[std::uniform_int_distribution<std::size_t>(0, std::size(unary) - 1)(rng)];
            // exp and sqrt get a bounded, non-negative argument.
            std::uint32_t arg =
                op == Op::exp || op == Op::sqrt ? arena.apply(Op::tanh, arena.apply(Op::abs, last)) : last;
            last = arena.apply(op, arg);
        } else if (kind < 9) {
            Op op = binary[std::uniform_int_distribution<std::size_t>(0, std::size(binary) - 1)(rng)];
            std::uint32_t other = op == Op::div ? arena.apply(Op::hypot, pick(), arena.constant_node(1.0)) : pick();
            last = arena.apply(op, last, other);
            if (op == Op::add || op == Op::hypot) last = arena.apply(Op::tanh, last);  // keeps sums bounded
        } else {
            last = arena.apply(Op::select, arena.apply(Op::lt, last, pick()), pick(), last);
        }
        pool.push_back(last);
    }
    std::uint32_t outputs[] = {last};
    return lower(arena, outputs, {}, {}, {}, true);
}

void report(Workload const& w) {
    Buffers buffers(w.program, npoints);
    double point = best_time(run_point_mode, w.program, buffers);
    double baseline = best_time(detail::run_batch_mode_baseline, w.program, buffers);
    double batch = best_time(run_batch_mode, w.program, buffers);
    double per_step = 1e9 / (double(w.program.step_count()) * npoints);
    fmt::print("{:<24} {:>6} {:>12.3g} {:>12.3g} {:>12.3g} {:>9.2f} {:>9.2f} {:>9.2f} {:>8.2f} {:>8.2f}\n", w.name,
               w.program.step_count(), npoints / point, npoints / baseline, npoints / batch, point * per_step,
               baseline * per_step, batch * per_step, point / baseline, point / batch);
}

}  // namespace

int main() {
    std::vector<Workload> workloads;
    for (std::size_t n : {10, 100}) {
        Equation eq = rosenbrock(n);
        workloads.push_back({fmt::format("rosenbrock {} value", n), build_program(eq, Want::Value)});
        workloads.push_back({fmt::format("rosenbrock {} gradient", n), build_program(eq, Want::Gradient)});
    }
    workloads.push_back({"random 2000 nodes", random_expression(2000)});

    fmt::print("{} points per run, best of {} runs; points/s and ns per step and point\n\n", npoints, repeats);
    fmt::print("{:<24} {:>6} {:>12} {:>12} {:>12} {:>9} {:>9} {:>9} {:>8} {:>8}\n", "workload", "steps", "point pts/s",
               "base pts/s", "batch pts/s", "point ns", "base ns", "batch ns", "base x", "batch x");
    for (auto const& w : workloads) report(w);
    fmt::print(
        "\npoint = point mode (the baseline); base = batch mode with x86-64 baseline registers;\n"
        "batch = batch mode as picked for this processor; x = speed-up over point mode.\n");
}

#pragma once
// Timing a program in the interpreter for the benchmarks: input columns of
// uniform values, result columns to match, and the best of several runs.

#include <algorithm>
#include <array>
#include <chrono>
#include <random>
#include <vector>

#include "eval/interpreter.hpp"

namespace vek::rt::bench {

inline constexpr int repeats = 5;

/// Input columns of uniform values in [-1.5, 1.5] and result columns to match.
struct Buffers {
    std::vector<std::vector<double>> inputs, results;
    std::vector<double const*> input_ptrs;
    std::array<std::vector<double*>, 3> result_ptrs;
    std::size_t npoints;

    Buffers(Program const& program, std::size_t points) : npoints(points) {
        std::mt19937_64 rng(7);
        std::uniform_real_distribution<double> value(-1.5, 1.5);
        inputs.resize(program.input_columns());
        for (auto& column : inputs) {
            column.resize(npoints);
            for (double& v : column) v = value(rng);
            input_ptrs.push_back(column.data());
        }
        results.resize(program.outputs.size(), std::vector<double>(npoints));
        std::size_t next = 0;
        for (unsigned k = 0; k < 3; ++k)
            for (std::size_t i = 0; i < program.block(k).second; ++i) result_ptrs[k].push_back(results[next++].data());
    }
    ResultBlocks blocks() const { return {result_ptrs[0], result_ptrs[1], result_ptrs[2]}; }
};

using Runner = void (*)(Program const&, InputColumns, ResultBlocks const&, std::size_t);

/// Best of several runs over all points, in seconds.
inline double best_time(Runner run, Program const& program, Buffers const& buffers) {
    run(program, buffers.input_ptrs, buffers.blocks(), buffers.npoints);  // warms the scratch buffers and caches
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        auto start = std::chrono::steady_clock::now();
        run(program, buffers.input_ptrs, buffers.blocks(), buffers.npoints);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace vek::rt::bench

// The practical limit for the Rosenbrock gradient: what a careful hand-written
// C++ loop achieves on the same column layout, with preallocated outputs.
// benchmarks/jit_bench.py loads it with ctypes and times it beside the JIT.
// Built by benchmarks/run.sh:
//
//   g++ -O3 -march=native -shared -fPIC benchmarks/jit_bench.cpp -o build/bench/libjit_baseline.so
//
// f(x) = sum over i < n-1 of 100 (x[i+1] - x[i]^2)^2 + (1 - x[i])^2, so
// df/dx[i] = -400 x[i] (x[i+1] - x[i]^2) - 2 (1 - x[i])     (i < n-1)
//          + 200 (x[i] - x[i-1]^2)                          (i > 0)
//
// Points are processed in blocks that fit in the first-level cache, so that
// each input column is read from memory once although three gradient columns
// read it; within a block the loop over points vectorises.

#include <algorithm>
#include <cstddef>
#include <cstdint>

extern "C" void rosenbrock_gradient(double const* const* x, double* const* g, std::uint64_t symbols,
                                    std::uint64_t npoints) {
    constexpr std::uint64_t block = 512;
    for (std::uint64_t start = 0; start < npoints; start += block) {
        std::uint64_t end = std::min(npoints, start + block);
        for (std::uint64_t i = 0; i < symbols; ++i) {
            double const* xi = x[i];
            double const* next = i + 1 < symbols ? x[i + 1] : nullptr;
            double const* previous = i > 0 ? x[i - 1] : nullptr;
            double* gi = g[i];
            for (std::uint64_t j = start; j < end; ++j) {
                double v = 0.0;
                if (next) {
                    double valley = next[j] - xi[j] * xi[j];
                    v = -400.0 * xi[j] * valley - 2.0 * (1.0 - xi[j]);
                }
                if (previous) v += 200.0 * (xi[j] - previous[j] * previous[j]);
                gi[j] = v;
            }
        }
    }
}

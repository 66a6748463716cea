// Colour counts of color_columns (distance-2) on typical Hessian structures,
// against the lower bound every distance-2 colouring must reach: the number of
// entries in the widest row (those columns all share that row, so each needs
// its own colour). Beside them star_colors, which reads entries from either
// triangle and so may go below that bound (an arrowhead: 2 colours instead of n).
//
// Build and run from the repository root:
//   g++ -std=c++20 -O2 -Isrc benchmarks/coloring_table.cpp src/runtime/color_columns.cpp \
//     src/runtime/star_coloring.cpp src/runtime/incidence.cpp -o build/coloring_table && build/coloring_table

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "runtime/color_columns.hpp"
#include "runtime/star_coloring.hpp"

namespace {

using Pattern = std::vector<boost::dynamic_bitset<>>;

void set_both(Pattern& p, std::size_t j, std::size_t k) {
    p[j].set(k);
    p[k].set(j);
}

Pattern empty(std::size_t n) { return Pattern(n, boost::dynamic_bitset<>(n)); }

Pattern banded(std::size_t n, std::size_t half_width) {
    Pattern p = empty(n);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t k = j; k <= std::min(n - 1, j + half_width); ++k) set_both(p, j, k);
    return p;
}

Pattern block_diagonal(std::size_t n, std::size_t block) {
    Pattern p = empty(n);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t k = j / block * block; k < std::min(n, (j / block + 1) * block); ++k) p[j].set(k);
    return p;
}

Pattern arrowhead(std::size_t n) {
    Pattern p = empty(n);
    for (std::size_t j = 0; j < n; ++j) {
        set_both(p, 0, j);
        p[j].set(j);
    }
    return p;
}

// The diagonal plus `pairs` random symmetric pairs per column: about
// 1 + 2 * pairs entries per row.
Pattern random_sparse(std::size_t n, int pairs, unsigned seed) {
    Pattern p = empty(n);
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> column(0, n - 1);
    for (std::size_t j = 0; j < n; ++j) {
        p[j].set(j);
        for (int i = 0; i < pairs; ++i) set_both(p, j, column(random));
    }
    return p;
}

// The five-point stencil on a side x side grid.
Pattern grid(std::size_t side) {
    Pattern p = empty(side * side);
    for (std::size_t r = 0; r < side; ++r)
        for (std::size_t c = 0; c < side; ++c) {
            std::size_t v = r * side + c;
            p[v].set(v);
            if (r + 1 < side) set_both(p, v, v + side);
            if (c + 1 < side) set_both(p, v, v + 1);
        }
    return p;
}

// The same structure with the symbols renumbered, as names in byte order
// would scatter them.
Pattern permuted(Pattern const& p, unsigned seed) {
    std::vector<std::size_t> to(p.size());
    std::iota(to.begin(), to.end(), 0);
    std::shuffle(to.begin(), to.end(), std::mt19937(seed));
    Pattern q = empty(p.size());
    for (std::size_t j = 0; j < p.size(); ++j)
        for (auto k = p[j].find_first(); k != boost::dynamic_bitset<>::npos; k = p[j].find_next(k)) q[to[j]].set(to[k]);
    return q;
}

// The best of five runs, in milliseconds.
double best_ms(std::function<void()> const& run) {
    double best = 1e300;
    for (int i = 0; i < 5; ++i) {
        auto start = std::chrono::steady_clock::now();
        run();
        std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

std::size_t widest_row(Pattern const& p) {
    std::size_t widest = 0;
    for (auto const& column : p) widest = std::max(widest, column.count());
    return widest;
}

}  // namespace

int main() {
    struct Problem {
        std::string name;
        Pattern pattern;
    };
    std::vector<Problem> const problems{
        {"banded b=1", banded(1000, 1)},
        {"banded b=2", banded(1000, 2)},
        {"banded b=5", banded(1000, 5)},
        {"banded b=5, permuted", permuted(banded(1000, 5), 7)},
        {"block-diagonal, blocks of 10", block_diagonal(1000, 10)},
        {"arrowhead", arrowhead(1000)},
        {"arrowhead, permuted", permuted(arrowhead(1000), 7)},
        {"arrowhead n=10^4", arrowhead(10000)},
        {"random sparse, ~5 per row", random_sparse(1000, 2, 1)},
        {"random sparse, ~11 per row", random_sparse(1000, 5, 2)},
        {"grid 32 x 32, 5-point", grid(32)},
        {"grid 32 x 32, permuted", permuted(grid(32), 7)},
    };
    std::printf("%-30s %6s %12s %10s %8s %8s %10s %8s %8s\n", "problem", "n", "lower bound", "distance-2", "x bound",
                "ms", "star", "x bound", "ms");
    for (auto const& [name, pattern] : problems) {
        std::uint64_t distance2 = 0, star = 0;
        double distance2_ms = best_ms([&] { distance2 = vek::rt::color_columns(pattern).colors(); });
        double star_ms = best_ms([&] {
            auto color = vek::rt::star_colors(pattern);
            star = color.empty() ? 0 : *std::max_element(color.begin(), color.end()) + 1;
        });
        std::size_t bound = widest_row(pattern);
        std::printf("%-30s %6zu %12zu %10llu %8.3f %8.2f %10llu %8.3f %8.2f\n", name.c_str(), pattern.size(), bound,
                    static_cast<unsigned long long>(distance2), double(distance2) / double(bound), distance2_ms,
                    static_cast<unsigned long long>(star), double(star) / double(bound), star_ms);
    }
}

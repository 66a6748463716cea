// Sweeps from several threads at once over one program and one remembering
// equation's last-value records, with no host lock to make them take turns:
// single points go through the shared record (read by several threads
// together, refreshed, updated incrementally, passed by while busy), batches
// go straight to the program, and another thread forgets the records all the
// while. Through the binding layer this cannot happen: everything but the
// numeric work there waits for the interpreter lock.

#include "eval/sweep.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <variant>
#include <vector>

#include "../private_cache_home.hpp"
#include "columns.hpp"
#include "graph/derivatives.hpp"
#include "runtime/jit/jit.hpp"

namespace vek::rt {
namespace {

using test::Columns;
using test::same_value;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

/// Points (x, y, z) where each differs from the one before in one column, so
/// that stepping through them in order updates a record incrementally.
constexpr double points[][3] = {
    {0.5, -1.25, 0.75}, {0.5, -1.25, -2.0}, {1.5, -1.25, -2.0}, {1.5, 0.0, -2.0},
    {1.5, 0.0, nan},    {-0.0, 0.0, nan},   {-0.0, 3.0, nan},   {-0.0, 3.0, 0.25},
};
constexpr std::size_t point_count = std::size(points);

/// The Jacobian program of [x*y + sin(x)*exp(z), hypot(y, z) / (x + 2)].
std::shared_ptr<Program const> jacobian_program() {
    auto arena = std::make_shared<Arena>();
    auto x = arena->symbol("x"), y = arena->symbol("y"), z = arena->symbol("z");
    auto first = arena->apply(Op::add, arena->apply(Op::mul, x, y),
                              arena->apply(Op::mul, arena->apply(Op::sin, x), arena->apply(Op::exp, z)));
    auto second = arena->apply(Op::div, arena->apply(Op::hypot, y, z),
                               arena->apply(Op::add, x, arena->constant_node(2.0)));
    Equation eq = make_equation(std::move(arena), {first, second});
    return std::make_shared<Program const>(build_program(eq, Want::Jacobian));
}

/// Columns holding the points from `first` on, `count` of them, wrapping around.
Columns columns_of(Program const& program, std::size_t first, std::size_t count) {
    Columns c(program, count);
    for (std::size_t j = 0; j < count; ++j)
        for (std::size_t k = 0; k < 3; ++k) c.input(k, j) = points[(first + j) % point_count][k];
    return c;
}

TEST(Sweep, ThreadsShareProgramsAndRememberedRecords) {
    std::shared_ptr<Program const> const program = jacobian_program();
    CompiledProgram const interpreted{program, program};
    auto made = jit::Compiler::create();
    ASSERT_TRUE(std::holds_alternative<jit::Compiler>(made));
    jit::KernelResult result = std::get<jit::Compiler>(made).compile_async(program, {}).get();
    ASSERT_TRUE(std::holds_alternative<jit::Kernel>(result));
    CompiledProgram const kernel{program, program, std::get<jit::Kernel>(result), 1};
    ASSERT_TRUE(kernel.usable());

    // The interpreter alone, one call over every point: the numbers to match.
    Program const& graph = *program;
    Columns expected = columns_of(graph, 0, point_count);
    run_points(graph, expected.in(), expected.out(), point_count);

    Caching cache(true);
    NoHostLock host;
    std::atomic<bool> done = false;
    std::thread forgetter([&] {
        while (!done) cache.forget(host);
    });
    constexpr int workers = 4, rounds = 3000;
    std::vector<int> mismatches(workers);
    std::vector<std::thread> threads;
    for (int t = 0; t < workers; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                // Each thread walks the points in order from its own start, and
                // switches between kernel and interpreter every few calls.
                CompiledProgram const& compiled = (i / 5 + t) % 2 ? kernel : interpreted;
                std::size_t first = (i + 2 * t) % point_count;
                std::size_t count = i % 9 == 0 ? point_count : 1;
                Columns c = columns_of(graph, first, count);
                sweep(cache, Want::Jacobian, compiled, c.in(), count, c.out(), host);
                for (std::size_t j = 0; j < count; ++j)
                    for (std::size_t e = 0; e < c.outputs(); ++e)
                        mismatches[t] +=
                            !same_value(c.result(e, j), expected.result(e, (first + j) % point_count));
                mismatches[t] += !c.guards_intact();
            }
        });
    for (auto& thread : threads) thread.join();
    done = true;
    forgetter.join();
    EXPECT_EQ(mismatches, std::vector<int>(workers, 0));
}

}  // namespace
}  // namespace vek::rt

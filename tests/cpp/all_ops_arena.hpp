#pragma once
// An arena whose outputs use every operation of the table, shared by the
// tests that hold an evaluator to the operation table (interpreter, kernels).

#include <cstdint>
#include <limits>
#include <vector>

#include "core/arena.hpp"

namespace vek::rt::test {

inline ArenaNode seed_leaf(std::uint32_t slot) { return ArenaNode{Op::seed, no_node, no_node, no_node, 0.0, slot}; }

/// Every operation over symbols x, y, z and seeds 0 and 1, spread over the
/// three result blocks: one-operand operations of x, two-operand ones of
/// (x, y) and of (y, seed 0), select with NaN-able conditions, constants,
/// sums of products that a contracting lowering fuses, and powers with
/// constant exponents, evaluated as products or through libm.
struct AllOpsArena {
    Arena arena;
    std::uint32_t x = arena.symbol("x"), y = arena.symbol("y"), z = arena.symbol("z");
    std::uint32_t s0 = arena.intern(seed_leaf(0)), s1 = arena.intern(seed_leaf(1));
    std::vector<std::uint32_t> block0, block1, block2;

    AllOpsArena() {
        for (unsigned op = 0; op < op_count; ++op) {
            if (arity(Op(op)) == 1) block0.push_back(arena.apply(Op(op), x));
            if (arity(Op(op)) != 2) continue;
            block1.push_back(arena.apply(Op(op), x, y));
            block1.push_back(arena.apply(Op(op), y, s0));
        }
        for (double e : {3.0, -3.0, 4.0, 7.0, -8.0, 32.0, -32.0, 33.0, 2.5, -0.5})
            block1.push_back(arena.apply(Op::pow, x, arena.constant_node(e)));
        auto product = arena.apply(Op::mul, x, s1);
        block2 = {
            arena.apply(Op::select, x, y, z),
            arena.apply(Op::select, arena.apply(Op::lt, x, y), s1, z),
            arena.apply(Op::add, arena.apply(Op::mul, x, y), z),     // fuses
            arena.apply(Op::add, z, arena.apply(Op::neg, product)),  // fuses with negate
            arena.apply(Op::sin, product),                           // keeps the product live
            arena.apply(Op::mul, arena.constant_node(-0.0), arena.apply(Op::exp, y)),
            arena.apply(Op::hypot, arena.constant_node(3.0), z),
            arena.constant_node(std::numeric_limits<double>::quiet_NaN()),
        };
    }
};

}  // namespace vek::rt::test

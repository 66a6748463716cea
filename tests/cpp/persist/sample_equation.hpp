#pragma once
// A small equation with two symbols and two outputs, and its image with the
// Jacobian pattern and Hessian plans built, for the graph-file tests.

#include <memory>

#include "core/arena.hpp"
#include "graph/equation.hpp"
#include "kernels/kernel_slot.hpp"
#include "persist/image.hpp"

namespace vek::rt::sample {

/// [x*y + sin(x), x / (y + 0.5)]
inline Equation equation() {
    auto arena = std::make_shared<Arena>();
    std::uint32_t x = arena->symbol("x"), y = arena->symbol("y");
    std::uint32_t first = arena->apply(Op::add, arena->apply(Op::mul, x, y), arena->apply(Op::sin, x));
    std::uint32_t second = arena->apply(Op::div, x, arena->apply(Op::add, y, arena->constant_node(0.5)));
    return make_equation(std::move(arena), {first, second});
}

inline EquationImage image() {
    Equation eq = equation();
    return to_image(eq, KernelSlots{});
}

/// A kernel record as a compiler would leave one: code is opaque bytes.
inline KernelRecord kernel_record() {
    KernelRecord k;
    k.want = 1;
    k.symbol = "vek_kernel_1";
    k.host = "x86_64-host";
    k.digest = 0x1122334455667788ull;
    k.codegen.lanes.width_ = 4;
    k.codegen.contract = false;
    k.code = {std::byte{0x7f}, std::byte{'E'}, std::byte{'L'}, std::byte{'F'}, std::byte{0}, std::byte{0xff}};
    return k;
}

}  // namespace vek::rt::sample

#pragma once
// What a kind of result evaluates with: its program and, once the runtime
// library delivered one, a kernel compiled from it. Published whole and never
// changed, so a sweep that holds one is unaffected by a newer one.

#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/program.hpp"
#include "runtime/jit/kernel.hpp"

namespace vek::rt::detail {

template <class T>
struct Compiled;

template <>
struct Compiled<double> {
    std::shared_ptr<Program const> graph;
    std::shared_ptr<Program const> kernel_graph;  ///< the same program; fingerprint and shape come from it
    std::optional<jit::Kernel> kernel;
    std::uint8_t level = 0;                       ///< codegen level of the kernel; 0 without one

    bool usable() const { return kernel && kernel->entry != nullptr; }
};

}  // namespace vek::rt::detail

namespace vek::rt {
using CompiledProgram = detail::Compiled<double>;
}

#pragma once
// The JIT as the rest of vek sees it: one compiler per process that turns
// programs into vectorised kernels on its own threads and adopts object code
// stored earlier. No LLVM type appears here; everything LLVM lives behind
// Compiler::Impl in the runtime library.

#include <cstddef>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/options.hpp"
#include "runtime/jit/kernel.hpp"

namespace vek::rt {
template <class T>
struct Graph;
}

namespace vek::jit {

/// What a compilation or an adoption gives: a kernel, or why there is none.
using KernelResult = std::variant<Kernel, JitFailure>;

/// A compilation in flight; poll it with a zero wait, or wait for it.
using PendingKernel = std::shared_future<KernelResult>;

class Compiler {
public:
    /// The process's compiler, or why the host cannot have one (no target for
    /// it, or the JIT could not be set up). Made once per process.
    static std::variant<Compiler, JitFailure> create();

    Compiler(Compiler&&) noexcept;
    Compiler& operator=(Compiler&&) noexcept;
    /// Stops the compile threads: a running compilation finishes, queued ones
    /// resolve to a failure. Kernels already handed out stay callable.
    ~Compiler();

    /// Text naming the host target: triple, processor, its features, and
    /// whether the vector maths library is present. Object code made under one
    /// identity is only ever adopted under the same one.
    std::string const& host_identity() const;

    /// Starts compiling `program` with `options` (`codegen_level` set to the
    /// level wanted) and returns at once. The compilation holds the program
    /// alive, so its owner may go away meanwhile. A quick compilation ignores
    /// the options' levels and builds the kernel as fast as LLVM can.
    PendingKernel compile_async(std::shared_ptr<rt::Graph<double> const> program, Options options,
                                Tier tier = Tier::full) const;

    /// Loads object code that a compiler of this user produced earlier from
    /// this very program under these code generation options, on the calling
    /// thread. Code that another user produced, code compiled from any other
    /// program, and code changed since are refused with `jit_object` and never
    /// executed.
    KernelResult adopt(std::span<std::byte const> code, std::string_view symbol, rt::Graph<double> const& program,
                       CodegenOptions const& codegen) const;

    struct Impl;

private:
    explicit Compiler(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vek::jit

#pragma once
// A compiled kernel as a graph file keeps it for reuse: which kind of result
// it computes, where it was compiled, the program it was compiled from and
// under which code generation options, and its object code.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "graph/equation.hpp"
#include "runtime/options.hpp"

namespace vek::rt {

struct KernelRecord {
    std::uint8_t want = 0;        ///< the Want value of the slot it came from
    std::string symbol;           ///< the kernel's entry symbol in `code`
    std::string host;             ///< identity of the host target that compiled it
    std::uint64_t digest = 0;     ///< fingerprint of the program it was compiled from
    jit::CodegenOptions codegen;  ///< the options of the request it was compiled for
    std::vector<std::byte> code;  ///< object code, sealed by the user who compiled it
    bool operator==(KernelRecord const&) const = default;
};

struct KernelSlots;

/// 64-bit FNV-1a over the program's counts, its steps with their nodes and
/// operands, and its outputs: what a stored kernel is matched by. The fusion
/// fields of a step do not enter; `contract` is matched with the options.
std::uint64_t fingerprint(Program const& program);

/// The records of every slot, in Want order, whose installed kernel kept its
/// object code, when the back end compiles and the process has a compiler.
/// The object code is only ever run again after the compiler has checked its
/// seal (docs/security.md).
std::vector<KernelRecord> collect_kernels(Equation const& eq, KernelSlots const& slots);

}  // namespace vek::rt

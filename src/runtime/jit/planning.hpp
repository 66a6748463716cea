#pragma once
// What a compilation chooses before it emits anything, besides the plan
// itself: the streaming threshold, and the memory that planning and
// compiling a program take. Defined in planning.cpp with the rest of the
// choices (Engine::resolve, Engine::plan_kernel). Internal to the runtime
// library.

#include <cstddef>
#include <cstdint>

#include "runtime/jit/codegen.hpp"
#include "runtime/jit/kernel.hpp"
#include "runtime/options.hpp"
#include "runtime/program.hpp"

namespace vek::jit::detail {

/// Results of one call from which a kernel streams them (KernelPlan::stream_bytes).
std::uint64_t stream_bytes(CodegenOptions const& codegen);

/// What planning the program's kernel takes, in bytes, before its modules.
std::uint64_t planning_bytes(rt::Program const& program);

/// What compiling the planned modules takes on `threads` threads, in bytes.
std::uint64_t compiling_bytes(rt::Program const& program, KernelModules const& modules, std::size_t threads);

/// Why a program is not compiled: it would take more memory than is left.
JitFailure too_large(rt::Program const& program, std::uint64_t needs);

}  // namespace vek::jit::detail

#pragma once
// From a program to the LLVM module of its kernel. Internal to the runtime
// library (it names LLVM types).
//
// The kernel has the sweep driver's calling convention
//   void kernel(double const* const* inputs, double* const* block0,
//               double* const* block1, double* const* block2, uint64_t npoints)
// and processes `lanes` points side by side: each input column is read with
// vector loads, every step is one vector operation, every output is one vector
// store. A last chunk of fewer than `lanes` points is copied into a padded
// scratch chunk (the padding repeats the last point), computed the same way,
// and only its live lanes are copied out, so any point count is correct.
// A full kernel writes the results of a large call whose output columns share
// one alignment with non-temporal stores (KernelPlan::stream_bytes).
//
// The steps do not sit in the kernel's loop: they are cut into segments of a
// bounded number of steps, each an internal function of straight-line code
// that computes one chunk. The loop calls the segments in order; a value that
// a later segment reads travels through a per-call array of lanes. LLVM's
// code generation is superlinear in the size of a loop body and of a basic
// block, so bounded segments keep compile time linear in program size.
//
// Every step means exactly what the interpreter's scalar rule says: no
// fast-math flags, fused steps as one fma, max/min as IEEE maximum/minimum,
// sign/select/comparisons as blends of every case, and the libm functions
// called once per lane (marked
// `nobuiltin`, so LLVM neither folds nor rewrites them; a sin and a cos of
// one operand as one sincos, whose bits are theirs) unless the plan asks
// for glibc's vector functions.

#include <llvm/IR/DataLayout.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/TargetParser/Triple.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/program.hpp"
#include "runtime/jit/kernel.hpp"
#include "runtime/jit/repeats.hpp"

namespace vek::jit::detail {

/// Widest kernel this library builds; a larger stated width is built this wide.
inline constexpr unsigned max_lanes = 64;

struct KernelPlan {
    std::string symbol;
    unsigned lanes = 1;
    bool libmvec = false;              ///< call glibc's vector maths functions
    unsigned libmvec_width = 0;        ///< widest of their variants the host runs: 8, 4 or 2
    std::string cpu, features;         ///< the host's, as function attributes
    std::size_t segment_steps = 1024;  ///< most steps in one segment function
    bool vector_maths = false;         ///< call core/vector_maths (vek_vector_unary, vek_vector_binary)
    /// Fewest modules the kernel is spread over (KernelModules), each in an
    /// LLVM context of its own, so that they compile side by side: one per
    /// thread that compiles them.
    std::size_t parts = 1;
    /// Most emitted steps per module when the program needs more modules
    /// than `parts` (KernelModules).
    std::size_t module_steps = std::size_t{1} << 16;
    /// Code for LLVM's fast instruction selector (the quick tier): no vector
    /// constant and no vector negation, which it cannot select.
    bool quick = false;
    /// A shape repeated over at least this many steps (find_repeats) is
    /// computed by one loop over its instances; 0 keeps every step
    /// straight-line.
    std::size_t repeat_steps = loop_min_steps;
    /// Loops also over shapes whose values cross to or from other code;
    /// without it only closed shapes loop (find_repeats).
    bool repeat_crossing = true;
    /// A call whose results take at least this many bytes writes them with
    /// non-temporal stores when its output columns allow (full kernels of a
    /// power of two lanes); 0 never does.
    std::uint64_t stream_bytes = 0;
};

/// One module of a kernel with the context it lives in.
struct KernelPart {
    std::unique_ptr<llvm::LLVMContext> context;
    std::unique_ptr<llvm::Module> module;
};

/// The entry points of core/vector_maths that kernels call, resolved by the
/// compiler: (op, operand lanes..., result lanes, lane count).
inline constexpr char const* vector_unary_symbol = "vek_vector_unary";
inline constexpr char const* vector_binary_symbol = "vek_vector_binary";
/// The name by which kernels call the library function behind `op` at
/// `width` lanes (core/vector_maths_entry), which the compiler defines:
/// "vek.maths.sin.4".
std::string vector_maths_symbol(rt::Op op, unsigned width);

/// Start and length of each output block inside the program's output list.
struct BlockLayout {
    std::array<std::size_t, 3> start{}, size{};
};
BlockLayout block_layout(rt::Program const& program);

/// Input columns and block sizes: what a kernel of the program reads and writes.
KernelShape shape_of(rt::Program const& program);

/// What emitting needs per node of the program: kept by a thread from one
/// module to the next, so that a module costs what its own steps do rather
/// than what the whole program's nodes do.
struct EmitScratch {
    std::vector<llvm::Value*> values;
};

struct SegmentPlan;

/// A kernel's modules, planned at once and emitted one at a time: a large
/// program never holds more IR than the modules being compiled. The segments
/// are spread over at least `plan.parts` modules (fewer when there are fewer
/// segments) and over more when the program's emitted steps exceed
/// `plan.module_steps` per module; the first module also holds the kernel,
/// which calls the segments of the others by name.
class KernelModules {
public:
    /// `jit_module` when the program is not well formed (an operand or output
    /// that no earlier step computes, a column out of range). The program
    /// must outlive the result.
    static std::variant<KernelModules, JitFailure> plan(rt::Program const& program, KernelPlan const& plan,
                                                        llvm::DataLayout const& layout, llvm::Triple const& triple,
                                                        std::string module_id);

    std::size_t size() const { return first_.size() - 1; }
    /// Steps the kernel emits: a loop's body once, straight-line steps each.
    std::size_t emitted_steps() const { return emitted_steps_; }
    /// Emitted steps of the largest module.
    std::size_t largest_module() const { return largest_module_; }

    /// Module `m` (identifier `<module_id>.<m>`) in an LLVM context of its
    /// own, verified. Several threads may emit modules at once, each with its
    /// own scratch.
    std::variant<KernelPart, JitFailure> emit(std::size_t m, EmitScratch& scratch) const;

private:
    KernelModules() = default;

    rt::Program const* program_ = nullptr;
    KernelPlan plan_;
    std::optional<llvm::DataLayout> layout_;
    llvm::Triple triple_;
    std::string module_id_;
    std::shared_ptr<SegmentPlan const> segments_;
    std::vector<std::uint32_t> first_;  ///< first segment of each module, then the segment count
    std::size_t emitted_steps_ = 0, largest_module_ = 0;
};

}  // namespace vek::jit::detail

#pragma once
// One slot per kind of result: the kind's program, built on first use, and
// whatever kernel the back end installs for it — compiled in the background,
// or adopted from a graph file's kernel records.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "eval/compiled.hpp"
#include "graph/equation.hpp"
#include "graph/want.hpp"
#include "kernels/kernel_record.hpp"
#include "runtime/jit/jit.hpp"

namespace vek::rt {

struct KernelSlot {
    std::shared_ptr<CompiledProgram const> current;  ///< empty until first built
    jit::PendingKernel pending;                      ///< without shared state when nothing is pending
    std::uint8_t pending_level = 0;                  ///< codegen level requested for `pending`
    std::chrono::steady_clock::time_point pending_since;  ///< when `pending` was started
    std::uint64_t points_seen = 0;                   ///< counted for ADAPT
    bool decided = false;                            ///< ADAPT started compiling, or a kernel was adopted
    std::uint64_t quick_points = 0;                  ///< points a quick kernel evaluated
    bool tiered = false;                             ///< the full kernel was asked for
};

/// One slot per kind of program, indexed by Want, and the kernel records of the graph file
/// the equation was loaded from, matched when a slot is built. New options
/// reset the slots but keep the records.
struct KernelSlots : std::array<KernelSlot, kind_count> {
    std::vector<KernelRecord> loaded;
    /// The options record last assigned (or the equation's first). Fields
    /// written in place into the equation's record leave the slots as they
    /// are; assigning a record tells whether the slots must be reset by this,
    /// not by the live record, which such writes may already have changed.
    jit::Options assigned;
};

/// The process's compiler, made on first need; null when this host cannot
/// have one (then every back end evaluates in the interpreter).
jit::Compiler const* process_compiler();

/// What a caller does with the program it obtains. `one_point`: it evaluates
/// one point at a time by the slot form or reads only the program's shape,
/// so a slot built for it may hold a lean program (no node copies or operand
/// graph, see `lower_for_points`); `any` use has a lean program replaced by
/// the whole one first, as does starting a compilation.
enum class Reach : std::uint8_t { any, one_point };

/// The kind's compiled program, building the slot on first use, installing a
/// finished compilation and starting one as the back end says. `npoints`
/// counts evaluated points for the adaptive back end; 0 counts nothing.
std::shared_ptr<CompiledProgram const> obtain(Equation& eq, KernelSlots& slots, Want want,
                                              std::uint64_t npoints = 0, Reach reach = Reach::any);

/// Observed over modelled compile time: the least this process's finished
/// compilations have shown, 1 before the first.
double compile_time_scale();

/// Whether the adaptive back end starts compiling a kind of `steps` steps
/// that has evaluated `points_seen` points: once the interpreter's extra work
/// on them exceeds what a compilation is expected to cost (the modelled cost
/// times `scale`), and at the latest at `warm_points`.
bool compiling_pays(std::uint64_t points_seen, std::uint64_t steps, std::uint64_t warm_points,
                    double scale = compile_time_scale());

/// Empties every slot, as after new options; the loaded records stay.
void reset_slots(KernelSlots& slots);

}  // namespace vek::rt

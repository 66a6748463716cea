#pragma once
// The interpreter: runs a program over points without compiled code. It reads
// only the immutable program (its node copies and operand graph), never the
// arena, so any number of threads may evaluate while the arena grows.
//
// Three modes share one scalar rule and so give bit-identical results (up to
// the sign and payload of NaNs, which IEEE arithmetic does not fix):
// - batch mode evaluates 8 points per step, one vector lane per point;
// - point mode evaluates one point after the other;
// - incremental mode re-evaluates, for one point, only the steps that depend
//   on input columns that changed since the previous call.

#include <array>
#include <boost/dynamic_bitset.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "runtime/program.hpp"

namespace vek::rt {

/// Points per batch step; fixed, independent of the kernels' `lanes` option.
inline constexpr std::size_t batch_lanes = 8;

/// One pointer per input column (the symbols in symbol order, then the seed
/// columns), each to an array of `npoints` doubles.
using InputColumns = std::span<double const* const>;

/// Entry k holds one column pointer per output of the program's block k, each
/// to an array of `npoints` doubles.
using ResultBlocks = std::array<std::span<double* const>, 3>;

/// The scalar rule: sets the value slot of `step.target` from the slots it
/// reads. `inputs` holds one value per input column of the current point.
void eval_step(Program const& program, Instruction const& step, double* values, double const* inputs) noexcept;

/// Batch mode for 8 or more points, point mode for fewer. The caller has
/// checked the column count and the result block sizes.
void run_points(Program const& program, InputColumns columns, ResultBlocks const& results, std::size_t npoints);

/// Point mode over any number of points.
void run_point_mode(Program const& program, InputColumns columns, ResultBlocks const& results, std::size_t npoints);

/// Batch mode over any number of points; a last chunk of fewer than 8 points
/// pads its lanes with the chunk's last point and writes only the live ones.
void run_batch_mode(Program const& program, InputColumns columns, ResultBlocks const& results, std::size_t npoints);

namespace detail {
/// Batch mode with the x86-64 baseline's 2-lane registers, whatever the
/// processor offers (run_batch_mode uses AVX2 with FMA where present), so that
/// the tests can check on any machine that both agree.
void run_batch_mode_baseline(Program const& program, InputColumns columns, ResultBlocks const& results,
                             std::size_t npoints);
/// Point mode with libm's fma for fused steps whatever the processor offers,
/// for the same reason.
void run_point_mode_baseline(Program const& program, InputColumns columns, ResultBlocks const& results,
                             std::size_t npoints);
}  // namespace detail

/// Runs every step of the program for one point into the caller's value
/// slots (one per program node): the complete evaluation that primes the
/// remembered values of the incremental mode.
void evaluate_point(Program const& program, std::span<double> values, std::span<double const> point) noexcept;

/// The values of the program's output nodes, block 0 then 1 then 2.
void gather_outputs(Program const& program, std::span<double const> values, std::span<double> outputs) noexcept;

/// Which steps depend on which, and which steps read each input column; built
/// once per program and kept until the program changes.
struct DependencyPlan {
    std::weak_ptr<Program const> program;            ///< the program the tables were built for
    std::vector<std::uint64_t> dependents_start{0};  ///< per step + 1: start of its readers
    std::vector<std::uint64_t> dependents;           ///< step indices, grouped by the step they read
    std::vector<std::uint32_t> column_steps;         ///< step indices, grouped by input column
    std::vector<std::uint32_t> column_start;         ///< per input column + 1: start of its steps
    std::uint64_t step_count = 0;

    /// Whether the tables describe `candidate`. Compares ownership, not
    /// addresses, so a new program at a freed program's address does not match.
    bool built_for(std::shared_ptr<Program const> const& candidate) const {
        return !program.owner_before(candidate) && !candidate.owner_before(program);
    }
};

/// Everything the incremental mode reads and updates for one point.
struct IncrementalCall {
    std::shared_ptr<Program const> const& program;
    DependencyPlan& plan;
    /// One slot per program node, holding the values of the previous call
    /// with the same program (or of `evaluate_point`); updated in place.
    std::span<double> values;
    std::span<double const> point;           ///< the current point, one value per input column
    boost::dynamic_bitset<> const& changed;  ///< one flag per input column
    std::span<double> outputs;               ///< remembered outputs, one per output entry; updated
    ResultBlocks results;                    ///< each column receives its value at row 0
};

/// Incremental mode: rebuilds the plan if it belongs to another program,
/// re-evaluates the steps reachable from the changed columns in step order,
/// refreshes the remembered outputs and writes the result blocks. Returns
/// the number of steps evaluated.
std::size_t run_changed(IncrementalCall const& call);

}  // namespace vek::rt

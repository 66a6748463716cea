#pragma once
// Runs one kind of result of an equation over points laid out as columns,
// with the kernel when one is usable and the interpreter otherwise, releasing
// the host's interpreter lock while numbers are computed.

#include <cstdint>
#include <memory>
#include <span>

#include "eval/compiled.hpp"
#include "eval/interpreter.hpp"
#include "eval/last_value.hpp"
#include "graph/jacobian_pattern.hpp"

namespace vek::rt {

/// The host's interpreter lock, released around numeric work. The engine
/// knows nothing of the host; the binding layer supplies this.
class HostLock {
public:
    virtual void release() noexcept = 0;
    virtual void acquire() noexcept = 0;

protected:
    ~HostLock() = default;
};

/// A host with no lock to release (C++ callers and tests).
class NoHostLock final : public HostLock {
public:
    void release() noexcept override {}
    void acquire() noexcept override {}
};

/// Checks the column counts against the program, then evaluates; single
/// points of a remembering equation go through the kind's last-value record.
void sweep(Caching& cache, Want want, CompiledProgram const& compiled, InputColumns columns, std::uint64_t npoints,
           ResultBlocks const& results, HostLock& host);

/// As `sweep`, with the point block's columns followed by the direction (or
/// weight) block's; wrong_direction when their point counts differ.
void sweep_directional(Caching& cache, Want want, CompiledProgram const& compiled, InputColumns point,
                       std::uint64_t point_count, InputColumns direction, std::uint64_t direction_count,
                       ResultBlocks const& results, HostLock& host);

/// Scatters the sparse Jacobian entries (one column of npoints values per
/// pattern entry) into a dense outputs x symbols x npoints array.
void densify(JacobianPattern const& pattern, std::span<double const* const> sparse, double* dense,
             std::uint64_t npoints);

/// Writes `values` to row 0 of the result columns, block after block.
void scatter_single(std::span<double const> values, ResultBlocks const& results);

}  // namespace vek::rt

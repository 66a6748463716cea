#pragma once
// Runs one kind of result of an equation over points laid out as columns,
// with the kernel when one is usable and the interpreter otherwise, releasing
// the host's interpreter lock while numbers are computed.

#include <cstdint>
#include <memory>
#include <span>

#include "eval/compiled.hpp"
#include "eval/host_lock.hpp"
#include "eval/interpreter.hpp"
#include "eval/last_value.hpp"

namespace vek::rt {

/// Checks the column counts against the program, then evaluates; single
/// points of a remembering equation go through the kind's last-value record.
void sweep(Caching& cache, Want want, CompiledProgram const& compiled, InputColumns columns, std::uint64_t npoints,
           ResultBlocks const& results, HostLock& host);

/// As `sweep`, with the point block's columns followed by the direction (or
/// weight) block's; wrong_direction when their point counts differ.
void sweep_directional(Caching& cache, Want want, CompiledProgram const& compiled, InputColumns point,
                       std::uint64_t point_count, InputColumns direction, std::uint64_t direction_count,
                       ResultBlocks const& results, HostLock& host);

/// Writes `values` to row 0 of the result columns, block after block.
void scatter_single(std::span<double const> values, ResultBlocks const& results);

}  // namespace vek::rt

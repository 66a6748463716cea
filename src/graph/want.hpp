#pragma once
// The kinds of result: the seven users name and the internal ones. The
// value indexes every per-kind array of an equation (kernel slots,
// last-value records, dependency plans).

#include <array>
#include <cstdint>
#include <string_view>

namespace vek::rt {

enum class Want : std::uint8_t {
    Value = 0,     ///< outputs
    Jacobian = 1,  ///< outputs, Jacobian entries
    Hessian = 2,   ///< outputs, Jacobian entries, Hessian entries
    Hvp = 3,       ///< outputs, gradient entries, Hessian-vector product
    Vjp = 4,       ///< outputs, vector-Jacobian product
    Jvp = 5,       ///< outputs, Jacobian-vector product
    Gradient = 6,  ///< Jacobian entries only
    /// Internal: outputs, gradient entries, the Hessian entries of a
    /// star-coloured sparse plan in pattern order. Users never name it, and
    /// its kernels are never stored in graph files.
    SparseHessian = 7,
    /// Internal: the Hessian entries of the equation's sparse plan alone
    /// (block 2, in the plan's output order), with no value and no gradient
    /// block, so the program keeps only the steps those entries read.
    SparseHessianEntries = 8,
    /// Internal: outputs, Jacobian entries, and the Hessian entries of the
    /// weighted sum of the outputs (the weights are input columns after the
    /// symbols, never differentiated) in the order of its union pattern.
    WeightedHessian = 9,
};

/// The kinds users name (the Python enum, graph-file kernel records).
inline constexpr unsigned want_count = 7;
/// Every kind of program, the internal ones included: the size of per-kind arrays.
inline constexpr unsigned kind_count = 10;

/// Python member names: the enumerator names in upper case.
inline constexpr std::array<std::string_view, want_count> want_names{
    "VALUE", "JACOBIAN", "HESSIAN", "HVP", "VJP", "JVP", "GRADIENT"};

constexpr std::string_view want_name(Want w) { return want_names[static_cast<unsigned>(w)]; }

}  // namespace vek::rt

#pragma once
// The seven kinds of result. The value indexes every per-kind array of an
// equation (kernel slots, last-value records, dependency plans).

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
};

inline constexpr unsigned want_count = 7;

/// Python member names: the enumerator names in upper case.
inline constexpr std::array<std::string_view, want_count> want_names{
    "VALUE", "JACOBIAN", "HESSIAN", "HVP", "VJP", "JVP", "GRADIENT"};

constexpr std::string_view want_name(Want w) { return want_names[static_cast<unsigned>(w)]; }

}  // namespace vek::rt

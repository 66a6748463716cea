#pragma once
// Why the engine refused: one code per refusal, one fixed message per code.

#include <cstdint>
#include <string_view>

#include <fmt/core.h>

namespace vek {

enum class errc : std::uint8_t {
    short_point = 0,
    wrong_arity = 1,
    wrong_direction = 2,
    unknown_symbol = 3,
    index_out_of_range = 4,
    wrong_column_count = 5,
    no_arena = 6,
    no_graph = 7,
    sealed_arena = 8,
    not_univariate = 9,
    unsupported_scalar = 10,
    archive_io = 11,
    bad_archive = 12,
    archive_corrupt = 13,
    archive_mismatch = 14,
    jit_target = 15,
    jit_module = 16,
    jit_object = 17,
    jit_verify = 18,
    jit_lookup = 19,
    bad_syntax = 20,
    unknown_function = 21,
    wrong_argument_count = 22,
    no_device = 23,
    device_compile = 24,
    device_launch = 25,
};

/// Number of codes; every code is below this.
inline constexpr unsigned errc_count = 26;

/// The enumerator name of a code ("no_arena"), or "?" past the last code.
std::string_view errc_name(errc code) noexcept;

/// The fixed message of a code, or "?" past the last code.
std::string_view errc_message(errc code) noexcept;

/// A refusal as a plain value: no base, no virtual functions.
struct error {
    errc code;
};

}  // namespace vek

/// Formats an `error` as its message, with a string's format options.
template <>
struct fmt::formatter<vek::error> : fmt::formatter<std::string_view> {
    auto format(vek::error const& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(vek::errc_message(e.code), ctx);
    }
};

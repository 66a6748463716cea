#pragma once
// What the source-text parser hands back: a forward list of steps, each
// naming earlier steps by position, plus the symbol names and literal texts
// the leaves refer to.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"
#include "core/ops.hpp"

namespace vek::rt {

struct ParsedStep {
    Op op;                     ///< operation; not read for a leaf (arity 0)
    std::uint32_t args[3];     ///< earlier steps, in operand order
    std::uint32_t operand;     ///< leaf: index into symbols (kind 1) or literals (kind 2)
    std::uint8_t kind;         ///< leaf: 1 = symbol, 2 = numeric literal
};
static_assert(sizeof(ParsedStep) == 24);

namespace leaf {
inline constexpr std::uint8_t symbol = 1;
inline constexpr std::uint8_t literal = 2;
}  // namespace leaf

struct ParsedText {
    std::vector<ParsedStep> steps;
    std::vector<std::string> symbols;
    std::vector<std::string> literals;
    std::uint32_t root = 0;
};

namespace text {
/// Parses one source text; bad_syntax, unknown_function or wrong_argument_count on failure.
Expected<ParsedText> parse(std::string_view source);
}  // namespace text

}  // namespace vek::rt

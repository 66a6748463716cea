/*
 * Writes a double through a stack buffer; the longest result, 24 characters, fits.
 */
#include "core/number_text.hpp"

#include <charconv>

namespace vek {

std::string shortest_text(double value) {
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

}  // namespace vek

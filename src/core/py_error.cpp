/*
 * Builds and throws the engine's exception: what() returns the code's fixed text, while specifics
 * stay in note.
 */
#include "core/py_error.hpp"

#include <fmt/format.h>

namespace vek::py {

PyError::PyError(errc code, std::string note)
    : error{code}, std::runtime_error(fmt::format("{}", error{code})), note(std::move(note)) {}

void raise(errc code) { throw PyError(code); }

void raise(errc code, std::string note) { throw PyError(code, std::move(note)); }

}  // namespace vek::py

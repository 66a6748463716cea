#include "core/py_error.hpp"

#include <fmt/format.h>

namespace vek::py {

PyError::PyError(errc code) : error{code}, std::runtime_error(fmt::format("{}", error{code})) {}

void raise(errc code) { throw PyError(code); }

}  // namespace vek::py

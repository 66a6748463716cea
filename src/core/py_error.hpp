#pragma once
// The one exception type for every refusal of the engine. It holds no Python
// object: the binding layer translates it into the Python `Error` at the boundary.

#include <stdexcept>

#include "core/errc.hpp"

namespace vek::py {

class PyError : public error, public std::runtime_error {
public:
    explicit PyError(errc code);
};

/// Throws `PyError(code)`; the single raising site for constant codes.
[[noreturn]] void raise(errc code);

}  // namespace vek::py

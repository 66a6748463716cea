#pragma once
// The one exception type for every refusal of the engine. It holds no Python
// object: the binding layer translates it into the Python `Error` at the boundary.

#include <stdexcept>
#include <string>

#include "core/errc.hpp"

namespace vek::py {

class PyError : public error, public std::runtime_error {
public:
    explicit PyError(errc code, std::string note = {});
    /// The specifics of this refusal (which symbol, which shape, which path),
    /// added to the Python exception as a note; the message stays the code's.
    std::string note;
};

/// Throws `PyError(code)`; the single raising site for constant codes.
[[noreturn]] void raise(errc code);
/// Throws `PyError(code, note)`.
[[noreturn]] void raise(errc code, std::string note);

}  // namespace vek::py

#pragma once
// Object code is machine code: loading it runs whatever it says. Kernels are
// stored (in graph files, in a cache directory) where other people's files can
// take their place, so every object this library writes is sealed with a
// keyed MAC, and only objects whose seal verifies under this user's key are
// ever loaded. Internal to the runtime library; the design is in
// docs/security.md.
//
// A sealed object is the object file followed by a 32-byte HMAC-SHA-256 tag
// and the 8 bytes "vek-seal". The tag covers a domain text, the host
// identity, the kernel's symbol, its shape (input columns and block sizes), a
// digest of the program it computes and the object bytes, so a sealed object
// cannot be moved to another host, symbol or program either.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/jit/kernel.hpp"
#include "runtime/options.hpp"

namespace vek::rt {
template <class T>
struct Graph;
}

namespace vek::jit::detail {

/// What a seal binds an object to, besides its bytes.
struct SealContext {
    std::string_view host;
    std::string_view symbol;
    KernelShape shape;
    /// SHA-256 of what the kernel computes: the program and the options that
    /// change its numbers or calling layout.
    std::array<std::uint8_t, 32> computation{};
};

class ObjectSeal {
public:
    /// The seal under this user's key, read from (or on first use created in)
    /// the user's cache directory: $XDG_CACHE_HOME/vek/kernel.key, else
    /// ~/.cache/vek/kernel.key, a 32-byte file of mode 0600 in a directory no
    /// one else may write. Read once per process.
    static ObjectSeal const& user();

    /// A seal under a given key, for tests.
    explicit ObjectSeal(std::optional<std::array<std::uint8_t, 32>> key) : key_(key) {}

    /// Whether a key is present; without one nothing is sealed and nothing opens.
    bool ready() const { return key_.has_value(); }

    std::optional<std::vector<std::byte>> seal(std::span<std::byte const> object,
                                               SealContext const& context) const;

    /// The object inside a sealed one whose tag verifies for this context.
    std::optional<std::span<std::byte const>> open(std::span<std::byte const> sealed,
                                                   SealContext const& context) const;

private:
    std::array<std::uint8_t, 32> tag(std::span<std::byte const> object, SealContext const& context) const;
    std::optional<std::array<std::uint8_t, 32>> key_;
};

/// What a kernel computes: the program's steps, nodes, operands and outputs,
/// and the resolved options that change its numbers or its calling layout
/// (lanes, contraction, vector maths). A seal carries it, so object code is
/// only ever run for the very program it was compiled from.
std::array<std::uint8_t, 32> computation_digest(rt::Graph<double> const& program, CodegenOptions const& codegen);

/// Where the user's key lives, or nothing when no cache directory can be named.
std::optional<std::filesystem::path> user_key_path();

}  // namespace vek::jit::detail

#pragma once
// The on-disk cache of compiled objects (option `cache_dir`): one file per
// kernel, named by a SHA-256 over everything that shapes its code (the
// program, the code generation options, the host, the LLVM release and this
// library's code generator). Files hold sealed objects (seal.hpp): a file
// that does not open under this user's key is ignored and overwritten.
// Internal to the runtime library.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vek::jit::detail {

/// The bytes of a cache file, or nothing when it is missing, not a regular
/// file or implausibly large.
std::optional<std::vector<std::byte>> read_cached(std::filesystem::path const& file);

/// Writes a cache file whole or not at all (a temporary file renamed into
/// place), creating the directory if needed. Failures are ignored: the cache
/// only saves work.
void write_cached(std::filesystem::path const& file, std::span<std::byte const> bytes);

}  // namespace vek::jit::detail

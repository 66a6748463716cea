#include "runtime/jit/cache.hpp"

#include <system_error>

#include "runtime/container.hpp"

namespace vek::jit::detail {
namespace {

// Kernels of 10^5 steps compile to a few megabytes; anything far larger is
// not ours.
constexpr std::uint64_t largest_object = std::uint64_t{1} << 28;

}  // namespace

std::optional<std::vector<std::byte>> read_cached(std::filesystem::path const& file) {
    auto bytes = rt::detail::Container::read(file, largest_object);
    if (!bytes) return std::nullopt;
    return std::move(bytes).value();
}

void write_cached(std::filesystem::path const& file, std::span<std::byte const> bytes) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    // Objects are this user's own: nobody else may read them.
    (void)rt::detail::Container::write(file, bytes, {.create = 0600, .keep_existing = false});
}

}  // namespace vek::jit::detail

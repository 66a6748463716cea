/*
 * Packs several objects into one byte string behind a header of magic, count and sizes, and splits
 * it again into spans that point into the caller's buffer, which must therefore outlive them; the
 * reader checks each length against the bytes left before using it.
 */
#include "runtime/jit/bundle.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

namespace vek::jit::detail {

namespace {

/// The first bytes of a bundle.
constexpr std::string_view bundle_magic = "vekparts";

}  // namespace

/// Each object is freed once copied, so that the objects and the bundle are
/// not held twice over.
std::vector<std::byte> bundle_objects(std::vector<std::vector<std::byte>> objects) {
    if (objects.size() == 1) return std::move(objects.front());
    std::vector<std::byte> out;
    // One 8-byte word for the count plus one per size: objects of 3 and 5 bytes take 8 + 24 + 8 =
    // 40.
    std::size_t total = bundle_magic.size() + 8 * (objects.size() + 1);
    for (auto const& o : objects) total += o.size();
    out.reserve(total);
    auto put = [&](std::uint64_t v) {
        for (unsigned i = 0; i < 8; ++i) out.push_back(static_cast<std::byte>(v >> (8 * i)));
    };
    for (char c : bundle_magic) out.push_back(static_cast<std::byte>(c));
    put(objects.size());
    for (auto const& o : objects) put(o.size());
    for (auto& o : objects) {
        out.insert(out.end(), o.begin(), o.end());
        // Swapping with an empty vector releases the storage, which clear() would keep.
        std::vector<std::byte>().swap(o);
    }
    return out;
}

std::optional<std::vector<std::span<std::byte const>>> unbundle_objects(std::span<std::byte const> bytes) {
    auto starts_with_magic = bytes.size() >= bundle_magic.size() &&
                             std::equal(bundle_magic.begin(), bundle_magic.end(), bytes.begin(),
                                        [](char c, std::byte b) { return static_cast<std::byte>(c) == b; });
    if (!starts_with_magic) return std::vector{bytes};
    std::size_t at = bundle_magic.size();
    auto get = [&](std::uint64_t& v) {
        if (bytes.size() - at < 8) return false;
        v = 0;
        for (unsigned i = 0; i < 8; ++i) v |= std::uint64_t(std::to_integer<std::uint8_t>(bytes[at + i])) << (8 * i);
        at += 8;
        return true;
    };
    std::uint64_t count = 0;
    // Dividing keeps a huge count from overflowing the check, and bounds the allocation below by
    // the input's length.
    if (!get(count) || count == 0 || count > (bytes.size() - at) / 8) return std::nullopt;
    std::vector<std::uint64_t> sizes(count);
    for (auto& size : sizes)
        if (!get(size)) return std::nullopt;
    std::vector<std::span<std::byte const>> pieces;
    for (auto size : sizes) {
        // The position never passes the end, so the subtraction cannot wrap.
        if (size == 0 || size > bytes.size() - at) return std::nullopt;
        pieces.push_back(bytes.subspan(at, size));
        at += size;
    }
    // Bytes left over after the last object also reject the bundle.
    if (at != bytes.size()) return std::nullopt;
    return pieces;
}

}  // namespace vek::jit::detail

#pragma once
// A bounded cursor over bytes from outside the process. Every read checks the
// bytes left; the first shortage marks the reader failed, and from then on
// every read yields zero and consumes nothing, so a decoder may read a whole
// record and test `ok()` once at the end. Slices are views, never copies.

#include <cstddef>
#include <cstdint>
#include <span>

namespace vek::rt {

class ByteReader {
public:
    explicit ByteReader(std::span<std::byte const> bytes) : bytes_(bytes) {}

    bool ok() const { return ok_; }
    std::size_t left() const { return bytes_.size(); }
    void fail() {
        ok_ = false;
        bytes_ = {};
    }

    /// A little-endian unsigned integer of sizeof(T) bytes.
    template <class T>
    T read() {
        std::span<std::byte const> raw = take(sizeof(T));
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < raw.size(); ++i) value |= std::uint64_t(raw[i]) << (8 * i);
        return static_cast<T>(value);
    }

    /// The next `count` bytes as a view; empty (and failed) when fewer are left.
    std::span<std::byte const> take(std::uint64_t count) {
        if (!ok_ || count > bytes_.size()) {
            fail();
            return {};
        }
        auto const n = static_cast<std::size_t>(count);
        std::span<std::byte const> slice = bytes_.first(n);
        bytes_ = bytes_.subspan(n);
        return slice;
    }

    /// Whether `count` elements of at least `each` bytes can still follow;
    /// checked by division, so a huge count cannot overflow the product.
    bool fits(std::uint64_t count, std::size_t each) const {
        return ok_ && (each == 0 ? count <= bytes_.size() : count <= bytes_.size() / each);
    }

private:
    std::span<std::byte const> bytes_;
    bool ok_ = true;
};

}  // namespace vek::rt

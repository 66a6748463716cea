#pragma once
// How much memory a compilation may still take: the least of what the
// process's limits leave (its address space and its data, RLIMIT_AS and
// RLIMIT_DATA, against what it maps now) and what the system has available,
// less what other compilations in flight have claimed. A compilation that
// would not fit is refused before it allocates, since running out of memory
// inside LLVM, which is built without exceptions, leaves its state broken.
// Internal to the runtime library.

#include <cstdint>
#include <optional>

namespace vek::jit::detail {

/// Bytes this process may still allocate, before claims: the least of the
/// address space and data its limits leave and the system's available
/// memory, each with what malloc holds free added back. No limit and an
/// unreadable /proc count as no bound. VEK_COMPILE_MEMORY (bytes) bounds it
/// further: what all compilations in flight may claim together.
std::uint64_t memory_left();

/// Memory set aside for one compilation until the claim is destroyed, so
/// that compilations running side by side do not each count the same bytes.
class MemoryClaim {
public:
    /// A claim of `bytes` when that much is left after every other claim.
    static std::optional<MemoryClaim> take(std::uint64_t bytes);

    MemoryClaim(MemoryClaim&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
    MemoryClaim& operator=(MemoryClaim&& other) noexcept;
    MemoryClaim(MemoryClaim const&) = delete;
    MemoryClaim& operator=(MemoryClaim const&) = delete;
    ~MemoryClaim();

    std::uint64_t bytes() const { return bytes_; }

private:
    explicit MemoryClaim(std::uint64_t bytes) : bytes_(bytes) {}
    std::uint64_t bytes_ = 0;
};

}  // namespace vek::jit::detail

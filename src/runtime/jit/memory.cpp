#include "runtime/jit/memory.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

namespace vek::jit::detail {

namespace {

constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();

/// A "Name:   value kB" field of a /proc file, in bytes; nothing when absent.
std::optional<std::uint64_t> proc_field(char const* path, char const* name) {
    std::FILE* f = std::fopen(path, "r");
    if (!f) return std::nullopt;
    std::optional<std::uint64_t> found;
    char line[256];
    std::size_t length = std::strlen(name);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, name, length) == 0 && line[length] == ':') {
            unsigned long long kib = 0;
            if (std::sscanf(line + length + 1, "%llu", &kib) == 1) found = std::uint64_t{kib} * 1024;
            break;
        }
    std::fclose(f);
    return found;
}

/// What a limit leaves over the process's current use of it.
std::uint64_t left_under(int resource, char const* use) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return unbounded;
    auto used = proc_field("/proc/self/status", use);
    if (!used) return unbounded;
    return limit.rlim_cur > *used ? limit.rlim_cur - *used : 0;
}

std::mutex claims_mutex;
std::uint64_t claimed = 0;

}  // namespace

std::uint64_t memory_left() {
    std::uint64_t left = std::min(left_under(RLIMIT_AS, "VmSize"), left_under(RLIMIT_DATA, "VmData"));
    // Memory that malloc holds free counts as used above, yet serves the
    // compilation first: after one large compilation the next one's planning
    // mostly reuses what the first freed.
    std::uint64_t held_free = mallinfo2().fordblks;
    if (left != unbounded) left += held_free;
    if (auto available = proc_field("/proc/meminfo", "MemAvailable")) left = std::min(left, *available + held_free);
    if (char const* bound = std::getenv("VEK_COMPILE_MEMORY")) left = std::min<std::uint64_t>(left, std::strtoull(bound, nullptr, 10));
    return left;
}

std::optional<MemoryClaim> MemoryClaim::take(std::uint64_t bytes) {
    std::uint64_t left = memory_left();
    std::lock_guard lock(claims_mutex);
    if (left < claimed || left - claimed < bytes) return std::nullopt;
    claimed += bytes;
    return MemoryClaim(bytes);
}

MemoryClaim& MemoryClaim::operator=(MemoryClaim&& other) noexcept {
    if (this != &other) {
        this->~MemoryClaim();
        bytes_ = other.bytes_;
        other.bytes_ = 0;
    }
    return *this;
}

MemoryClaim::~MemoryClaim() {
    if (bytes_ == 0) return;
    std::lock_guard lock(claims_mutex);
    claimed -= bytes_;
    bytes_ = 0;
}

}  // namespace vek::jit::detail

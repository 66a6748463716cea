/*
 * Keeps compiled object bytes in files, one per entry. I/O failures are not reported as errors: a
 * read that falls short gives nullopt, and a write that falls short is dropped. Writers fill a
 * temporary file and rename it over the final name, so readers never open a half-written entry.
 */
#include "runtime/jit_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace vek::jit::detail {
namespace {

// Kernels of 10^5 steps compile to a few megabytes; anything far larger is
// not ours.
constexpr off_t largest_object = off_t{1} << 28;

}  // namespace

std::optional<std::vector<std::byte>> read_cached(std::filesystem::path const& file) {
    int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st;
    std::optional<std::vector<std::byte>> bytes;
    // The size is checked before it decides how much memory to allocate.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= largest_object) {
        std::vector<std::byte> data(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < data.size()) {
            ssize_t n = read(fd, data.data() + got, data.size() - got);
            if (n < 0 && errno == EINTR) continue;
            // Zero here means the file shrank after fstat; the short count then leaves the result
            // empty.
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got == data.size()) bytes = std::move(data);
    }
    close(fd);
    return bytes;
}

void write_cached(std::filesystem::path const& file, std::span<std::byte const> bytes) {
    static std::atomic<unsigned> counter{0};
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    std::filesystem::path temporary = file;
    // The process id and counter keep concurrent writers apart, and staying in the target's
    // directory lets rename replace it atomically.
    temporary += ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::size_t put = 0;
    while (put < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + put, bytes.size() - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        put += static_cast<std::size_t>(n);
    }
    // close comes first so that it runs even after a short write; its own failure also discards
    // the file.
    bool complete = close(fd) == 0 && put == bytes.size();
    if (!complete || rename(temporary.c_str(), file.c_str()) != 0) unlink(temporary.c_str());
}

}  // namespace vek::jit::detail

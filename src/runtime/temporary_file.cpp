#include "runtime/temporary_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <system_error>

#include <fmt/core.h>

namespace vek::rt::detail {
namespace {

// The target's name is cut to this many bytes so that the whole name stays
// within the file system's limit.
constexpr std::size_t kept_name_bytes = 64;

// A name no other writer uses at the same time: the process, a per-process
// counter and the clock keep concurrent writers of one target apart, and
// O_EXCL refuses the rare collision so the caller tries the next name.
std::filesystem::path temporary_name(std::filesystem::path const& target) {
    static std::atomic<std::uint64_t> counter{0};
    auto const ticks =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::string name =
        fmt::format(".{}.{}-{}-{:x}.tmp", target.filename().string().substr(0, kept_name_bytes), ::getpid(),
                    counter.fetch_add(1, std::memory_order_relaxed), ticks & 0xffffffffu);
    return target.parent_path() / name;
}

bool same_file(struct stat const& a, struct stat const& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `info` is a regular file of this process's user: only such files
// are ever taken for a stale temporary.
bool own_regular_file(struct stat const& info) { return S_ISREG(info.st_mode) && info.st_uid == ::geteuid(); }

}  // namespace

Expected<TemporaryFile> TemporaryFile::create(std::filesystem::path const& target, unsigned mode) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::filesystem::path path = temporary_name(target);
        Descriptor written(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode));
        if (!written.valid()) {
            if (errno == EEXIST) continue;
            return errc::archive_io;
        }
        // The file is in the directory before it is locked, so a writer
        // sweeping stale temporaries may lock and remove it first. The sweeper
        // removes only while it holds the lock, so once this lock is granted
        // the file is either still linked, and safe from then on, or already
        // gone, and another name is taken. A file system without flock
        // support refuses the lock to sweepers as well, and they remove
        // nothing there, so the write goes on unlocked.
        int locked;
        do locked = ::flock(written.get(), LOCK_EX);
        while (locked != 0 && errno == EINTR);
        if (locked == 0) {
            struct stat info {};
            if (::fstat(written.get(), &info) != 0) {
                ::unlink(path.c_str());
                return errc::archive_io;
            }
            if (info.st_nlink == 0) continue;
        }
        Descriptor lock(::fcntl(written.get(), F_DUPFD_CLOEXEC, 0));
        if (!lock.valid()) {
            ::unlink(path.c_str());
            return errc::archive_io;
        }
        return TemporaryFile(std::move(path), std::move(written), std::move(lock));
    }
    return errc::archive_io;
}

TemporaryFile::~TemporaryFile() {
    // Removed while the lock is still held, so no sweeper is involved.
    if (!placed_) ::unlink(path_.c_str());
}

bool TemporaryFile::rename_over(std::filesystem::path const& target) {
    placed_ = ::rename(path_.c_str(), target.c_str()) == 0;
    return placed_;
}

bool is_temporary_name(std::string_view name) {
    // The exact output of temporary_name: the cut target name (any bytes),
    // the pid, the counter and up to eight hexadecimal digits of the clock.
    static std::regex const form(R"(\.[\s\S]{1,64}\.[0-9]+-[0-9]+-[0-9a-f]{1,8}\.tmp)");
    return name.starts_with('.') && name.ends_with(".tmp") &&
           std::regex_match(name.begin(), name.end(), form);
}

void remove_stale_temporaries(std::filesystem::path const& directory) {
    std::filesystem::path const where = directory.empty() ? std::filesystem::path(".") : directory;
    Descriptor dir(::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(where, ec), end; !ec && it != end; it.increment(ec)) {
        std::string const name = it->path().filename().string();
        if (!is_temporary_name(name)) continue;
        // The kind and owner are checked before the file is opened, so that
        // no FIFO or device is ever opened here, and again on the open file.
        struct stat named {}, held {};
        if (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !own_regular_file(named))
            continue;
        Descriptor file(
            ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (!file.valid() || ::fstat(file.get(), &held) != 0 || !own_regular_file(held) ||
            !same_file(named, held))
            continue;
        // A held lock means a running writer; a refused one (no flock
        // support) means nothing can be told, and the file stays either way.
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // Removed while locked, and only if the name still is this file: a
        // writer that created it checks, once it has the lock, that it is
        // still linked (TemporaryFile::create).
        if (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, held))
            ::unlinkat(dir.get(), name.c_str(), 0);
    }
}

}  // namespace vek::rt::detail

#pragma once
// The temporary file a writer puts a file's new content in before renaming it
// over the target, and the removal of temporaries that writers killed
// mid-write left behind.
//
// A temporary lies beside its target as `.<target name>.<pid>-<n>-<x>.tmp`
// and its writer holds an exclusive flock(2) lock on it from before it is
// written until it has been renamed into place or removed. The kernel drops
// that lock when the writer's process ends, however it ends, so a temporary
// whose lock another process can take has no running writer, whatever its
// pid now names. Internal to the runtime library.

#include <filesystem>
#include <string_view>
#include <utility>

#include "core/expected.hpp"
#include "runtime/descriptor.hpp"

namespace vek::rt::detail {

class TemporaryFile {
public:
    /// A new, empty temporary beside `target`, created with `mode` less the
    /// umask, open for writing and locked; archive_io when the directory
    /// refuses it.
    static Expected<TemporaryFile> create(std::filesystem::path const& target, unsigned mode);

    TemporaryFile(TemporaryFile&& other) noexcept
        : path_(std::move(other.path_)),
          written_(std::move(other.written_)),
          lock_(std::move(other.lock_)),
          placed_(std::exchange(other.placed_, true)) {}
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    /// Removes the file unless it was renamed into place, then drops the lock.
    ~TemporaryFile();

    int fd() const { return written_.get(); }
    std::filesystem::path const& path() const { return path_; }

    /// Closes the descriptor the content was written through and reports
    /// whether that close succeeded; the lock stays held.
    bool finish_writing() { return written_.close(); }

    /// Renames the temporary over `target`.
    bool rename_over(std::filesystem::path const& target);

private:
    TemporaryFile(std::filesystem::path path, Descriptor written, Descriptor lock)
        : path_(std::move(path)), written_(std::move(written)), lock_(std::move(lock)) {}

    std::filesystem::path path_;
    Descriptor written_;
    // A second descriptor of the same open file: the lock belongs to the open
    // file, not to one descriptor, so it outlives finish_writing and is
    // released only when this one closes, after the rename.
    Descriptor lock_;
    bool placed_ = false;
};

/// Whether `name` has the exact form of the names TemporaryFile gives out.
bool is_temporary_name(std::string_view name);

/// Removes the temporaries in `directory` that no running writer holds: each
/// regular file of this user with a temporary's name whose lock can be taken.
/// A file of any other name, kind or owner, and a file whose lock is held, is
/// left alone. Best effort: whatever cannot be examined or removed is skipped.
void remove_stale_temporaries(std::filesystem::path const& directory);

}  // namespace vek::rt::detail

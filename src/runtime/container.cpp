#include "runtime/container.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>

#include <boost/crc.hpp>

#include "runtime/descriptor.hpp"
#include "runtime/temporary_file.hpp"

namespace vek::rt::detail {
namespace {

constexpr std::array<std::uint8_t, 8> magic{0x89, 'V', 'E', 'K', 0x0D, 0x0A, 0x1A, 0x0A};

// Byte offsets of the frame fields (the table in container.hpp).
namespace at {
constexpr std::size_t magic = 0, frame = 8, reserved_a = 10, version = 12, tag = 16, schema = 32,
                      scalar_size = 36, scalar_kind = 37, reserved_b = 38, model_digest = 40, payload_size = 48,
                      model_nodes = 56, payload_crc = 60, header_crc = 64;
}  // namespace at
static_assert(at::header_crc + 4 == Container::header_size);
static_assert(at::scalar_size - at::tag == Container::max_tag_size + 4);

template <class T>
void put(std::byte* out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = std::byte(static_cast<std::uint64_t>(value) >> (8 * i));
}

template <class T>
T get(std::byte const* in) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= std::uint64_t(in[i]) << (8 * i);
    return static_cast<T>(value);
}

bool write_all(int fd, std::span<std::byte const> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until `into` is full or the file ends; the count read, or nothing
// on a read error.
std::optional<std::size_t> read_all(int fd, std::span<std::byte> into) {
    std::size_t done = 0;
    while (done < into.size()) {
        ssize_t n = ::read(fd, into.data() + done, into.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

struct OpenFile {
    Descriptor fd;
    std::uint64_t size = 0;
};

// Opens a regular file for reading; archive_io for anything else.
Expected<OpenFile> open_regular(std::filesystem::path const& path) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; such a
    // file is refused below before anything is read.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) return errc::archive_io;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) return errc::archive_io;
    return OpenFile{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
}

// A vector of `size` bytes, or archive_io when that much cannot be had.
Expected<std::vector<std::byte>> buffer_of(std::uint64_t size) {
    try {
        return std::vector<std::byte>(static_cast<std::size_t>(size));
    } catch (std::bad_alloc const&) {
        return errc::archive_io;
    } catch (std::length_error const&) {
        return errc::archive_io;
    }
}

// A frame header whose checks passed, with the size of the payload it announces.
struct Frame {
    FileHeader header;
    std::uint64_t payload_size = 0;
};

// Every check of the frame that the header alone answers, in the order of
// docs/graph-file.md. `head` holds the file's first bytes: all 68 header
// bytes, or fewer when the file is shorter. The header's tag views `head`.
Expected<Frame> check_frame(std::span<std::byte const> head, std::string_view tag) {
    assert(tag.size() <= Container::max_tag_size && "a container tag fits its 16-byte field");
    if (head.size() < magic.size() || std::memcmp(head.data(), magic.data(), magic.size()) != 0)
        return errc::bad_archive;
    if (head.size() < Container::header_size) return errc::archive_corrupt;
    std::byte const* h = head.data();
    // Another frame layout may put its header checksum elsewhere, so the
    // layout is recognised before that checksum is read.
    if (get<std::uint16_t>(h + at::frame) != Container::frame_version) return errc::bad_archive;
    if (get<std::uint32_t>(h + at::header_crc) != crc32c(head.first(at::header_crc)))
        return errc::archive_corrupt;
    if (get<std::uint16_t>(h + at::reserved_a) != 0 || get<std::uint16_t>(h + at::reserved_b) != 0)
        return errc::bad_archive;

    std::array<char, Container::max_tag_size> expected{};
    std::memcpy(expected.data(), tag.data(), tag.size());
    if (std::memcmp(h + at::tag, expected.data(), Container::max_tag_size) != 0) return errc::bad_archive;

    Frame frame;
    FileHeader& header = frame.header;
    header.tag = std::string_view(reinterpret_cast<char const*>(h + at::tag), tag.size());
    header.version = get<std::uint32_t>(h + at::version);
    header.schema = get<std::uint32_t>(h + at::schema);
    header.scalar_size = get<std::uint8_t>(h + at::scalar_size);
    header.scalar_kind = get<std::uint8_t>(h + at::scalar_kind);
    header.model_nodes = get<std::uint32_t>(h + at::model_nodes);
    header.model_digest = get<std::uint64_t>(h + at::model_digest);
    header.payload_crc = get<std::uint32_t>(h + at::payload_crc);
    frame.payload_size = get<std::uint64_t>(h + at::payload_size);
    return frame;
}

// What stands at a path that is about to be replaced: nothing, or the status
// of the regular file there (of the file a symbolic link there names).
// Anything else is archive_io, so that the rename never puts a file in the
// place of a directory, FIFO, device or socket. This looks at what stands
// there before the write; it is no lock against a process that puts
// something else there meanwhile.
Expected<std::optional<struct stat>> replaced_file(std::filesystem::path const& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return std::optional<struct stat>();
        return errc::archive_io;
    }
    // rename(2) replaces a link itself, and the file it names is untouched;
    // the link is still judged by that file, so a link to a device is
    // refused like the device and the new file takes a linked file's
    // permissions. A dangling link is replaced like a missing file.
    if (S_ISLNK(info.st_mode) && ::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return std::optional<struct stat>();
        return errc::archive_io;
    }
    if (!S_ISREG(info.st_mode)) return errc::archive_io;
    return std::optional<struct stat>(info);
}

// Gives the file open at `fd` the permission bits and, where allowed, the
// owner and group of `replaced`. The owner goes first: a change of owner may
// clear mode bits, and the mode set after it is then exact.
bool take_permissions(int fd, struct stat const& replaced) {
    // Root can give the file back to its owner and anyone can give it a
    // group of their own; where neither is allowed the file stays the
    // writer's, as any new file is.
    if (::fchown(fd, replaced.st_uid, replaced.st_gid) != 0)
        static_cast<void>(::fchown(fd, -1, replaced.st_gid));
    // Set-id and sticky bits are not carried over to new content.
    return ::fchmod(fd, replaced.st_mode & 0777) == 0;
}

}  // namespace

std::uint32_t crc32c(std::span<std::byte const> bytes) noexcept {
    boost::crc_optimal<32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, true, true> crc;
    crc.process_bytes(bytes.data(), bytes.size());
    return crc.checksum();
}

Expected<std::vector<std::byte>> Container::read(std::filesystem::path const& path, std::uint64_t limit) {
    auto file = open_regular(path);
    if (!file) return file.code();
    if (file->size > limit) return errc::archive_io;
    auto bytes = buffer_of(file->size);
    if (!bytes) return bytes.code();
    // A file that shrinks meanwhile gives fewer bytes; one that grows is read
    // only up to the size seen at open.
    auto done = read_all(file->fd.get(), bytes.value());
    if (!done) return errc::archive_io;
    bytes->resize(*done);
    return bytes;
}

Expected<Contents> Container::load(std::filesystem::path const& path, std::string_view tag) {
    auto file = open_regular(path);
    if (!file) return file.code();
    std::array<std::byte, header_size> head{};
    auto got = read_all(file->fd.get(), head);
    if (!got) return errc::archive_io;
    auto frame = check_frame(std::span(head).first(*got), tag);
    if (!frame) return frame.code();
    // The size is compared before anything is allocated for the payload, so
    // a header that claims more than the file holds costs nothing.
    if (file->size < header_size || frame->payload_size != file->size - header_size)
        return errc::archive_corrupt;

    auto payload = buffer_of(frame->payload_size);
    if (!payload) return payload.code();
    auto done = read_all(file->fd.get(), payload.value());
    if (!done) return errc::archive_io;
    // A file cut short since it was opened.
    if (*done != payload->size()) return errc::archive_corrupt;
    if (frame->header.payload_crc != crc32c(payload.value())) return errc::archive_corrupt;
    frame->header.tag = tag;
    return Contents{frame->header, std::move(payload).value()};
}

Expected<Unpacked> Container::unpack(std::span<std::byte const> bytes, std::string_view tag) {
    auto frame = check_frame(bytes.first(std::min(bytes.size(), header_size)), tag);
    if (!frame) return frame.code();
    if (frame->payload_size != bytes.size() - header_size) return errc::archive_corrupt;
    std::span<std::byte const> payload = bytes.subspan(header_size);
    if (frame->header.payload_crc != crc32c(payload)) return errc::archive_corrupt;
    return Unpacked{frame->header, payload};
}

std::vector<std::byte> Container::pack(std::string_view tag, FileHeader const& header,
                                       std::span<std::byte const> payload) {
    assert(tag.size() <= max_tag_size && "a container tag fits its 16-byte field");
    std::vector<std::byte> file(header_size + payload.size());
    std::byte* h = file.data();
    std::memcpy(h + at::magic, magic.data(), magic.size());
    put<std::uint16_t>(h + at::frame, frame_version);
    put<std::uint16_t>(h + at::reserved_a, 0);
    put<std::uint32_t>(h + at::version, header.version);
    std::memcpy(h + at::tag, tag.data(), tag.size());
    put<std::uint32_t>(h + at::schema, header.schema);
    put<std::uint8_t>(h + at::scalar_size, header.scalar_size);
    put<std::uint8_t>(h + at::scalar_kind, header.scalar_kind);
    put<std::uint16_t>(h + at::reserved_b, 0);
    put<std::uint64_t>(h + at::model_digest, header.model_digest);
    put<std::uint64_t>(h + at::payload_size, payload.size());
    put<std::uint32_t>(h + at::model_nodes, header.model_nodes);
    put<std::uint32_t>(h + at::payload_crc, crc32c(payload));
    put<std::uint32_t>(h + at::header_crc, crc32c(std::span<std::byte const>(file).first(at::header_crc)));
    if (!payload.empty()) std::memcpy(h + header_size, payload.data(), payload.size());
    return file;
}

Expected<std::size_t> Container::write(std::filesystem::path const& path, std::span<std::byte const> bytes,
                                       Permissions permissions) {
    if (!path.has_filename()) return errc::archive_io;
    std::filesystem::path directory = path.parent_path();
    if (directory.empty()) directory = ".";
    auto replaced = replaced_file(path);
    if (!replaced) return replaced.code();
    remove_stale_temporaries(directory);

    // A file that keeps the permissions of the one it replaces may end up
    // narrower than a new file would be, so it is written as the owner's
    // alone and takes those permissions before it is renamed into place:
    // the content is never readable more widely than either file allows.
    bool const keep = permissions.keep_existing && replaced->has_value();
    auto temporary = TemporaryFile::create(path, keep ? 0600 : permissions.create);
    if (!temporary) return temporary.code();
    int const fd = temporary->fd();
    bool stored =
        write_all(fd, bytes) && (!keep || take_permissions(fd, *replaced.value())) && ::fsync(fd) == 0;
    stored = temporary->finish_writing() && stored;
    // On failure the temporary removes itself.
    if (!stored || !temporary->rename_over(path)) return errc::archive_io;
    // The rename is made durable by flushing the directory. The new content
    // is already complete at the path, so a directory that cannot be flushed
    // (some file systems refuse) does not turn the write into a failure.
    Descriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) ::fsync(dir.get());
    return bytes.size();
}

}  // namespace vek::rt::detail

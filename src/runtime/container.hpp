#pragma once
// The file container: a fixed 68-byte frame header, then an opaque payload.
// The frame carries a tag naming what the payload is, the caller's header
// fields, the payload length, a CRC-32C of the payload and a CRC-32C of the
// header itself. Every expected failure comes back as an errc, never as an
// exception.
//
// Frame layout (little-endian, no padding; docs/graph-file.md has the same table):
//
//   offset size  field
//        0    8  magic         89 56 45 4B 0D 0A 1A 0A  ("\x89VEK\r\n\x1a\n")
//        8    2  frame         u16, layout of this frame: 1
//       10    2  reserved      u16, 0
//       12    4  version       u32, FileHeader::version
//       16   16  tag           the tag's bytes, zero-padded to 16
//       32    4  schema        u32
//       36    1  scalar_size   u8
//       37    1  scalar_kind   u8
//       38    2  reserved      u16, 0
//       40    8  model_digest  u64
//       48    8  payload_size  u64, bytes after the header; the file ends there
//       56    4  model_nodes   u32
//       60    4  payload_crc   u32, CRC-32C of the payload
//       64    4  header_crc    u32, CRC-32C of bytes 0 to 63
//       68       payload

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/expected.hpp"

namespace vek::rt::detail {

/// What a caller stores beside its payload. `payload_crc` is filled by `pack`
/// and reported by `unpack`; `tag` handed back by `unpack` views the file bytes.
struct FileHeader {
    std::string_view tag;
    std::uint32_t version = 0;
    std::uint32_t schema = 0;
    std::uint8_t scalar_size = 0;
    std::uint8_t scalar_kind = 0;
    std::uint32_t model_nodes = 0;
    std::uint64_t model_digest = 0;
    std::uint32_t payload_crc = 0;
};

/// The header of a file and a view of its payload within the file's bytes.
struct Unpacked {
    FileHeader header;
    std::span<std::byte const> payload;
};

/// A container read from a file: its header and its own copy of the payload.
struct Contents {
    FileHeader header;
    std::vector<std::byte> payload;
};

/// The permissions `Container::write` gives the file it stores.
struct Permissions {
    /// Of a new file, less the umask.
    unsigned create = 0666;
    /// Whether a file that is replaced keeps its permission bits (read, write
    /// and execute of owner, group and others) and, where the writer may
    /// give them, its owner and group.
    bool keep_existing = true;
};

struct Container {
    static constexpr std::size_t header_size = 68;
    static constexpr std::size_t max_tag_size = 16;
    static constexpr std::uint16_t frame_version = 1;

    /// The whole content of a regular file; archive_io when it cannot be
    /// opened or read, is not a regular file (directory, pipe, device), or is
    /// larger than `limit` bytes. For files that are not containers; a
    /// container is read with `load`, which never reads past a bad header.
    static Expected<std::vector<std::byte>> read(std::filesystem::path const& path,
                                                 std::uint64_t limit = ~std::uint64_t{0});

    /// Reads and checks the container file at `path`, header first: only a
    /// header that passes every check `unpack` makes of it is followed by a
    /// read of the payload, of exactly the size the header states, and that
    /// size must be what the file holds after the header. So no more memory
    /// than the file's size is ever taken, and a file that is not ours costs
    /// one read of 68 bytes. The same codes as `unpack` for the same bytes,
    /// and archive_io when the file cannot be opened or read or is not a
    /// regular file. The header's `tag` views `tag`.
    static Expected<Contents> load(std::filesystem::path const& path, std::string_view tag);

    /// Checks the frame and both checksums. bad_archive: no magic, another
    /// frame layout or another tag. archive_corrupt: a short header, a header
    /// or payload checksum that does not hold, or a file longer or shorter
    /// than its header says.
    static Expected<Unpacked> unpack(std::span<std::byte const> bytes, std::string_view tag);

    /// The file image of a payload under `tag` (at most 16 bytes) and the
    /// header's fields; the header's own `tag` and `payload_crc` are not read.
    static std::vector<std::byte> pack(std::string_view tag, FileHeader const& header,
                                       std::span<std::byte const> payload);

    /// Stores `bytes` at `path` so that the path holds either its old content
    /// or all of the new one: written to a fresh file in the same directory
    /// (temporary_file.hpp), flushed to disk, then renamed over the path.
    /// Only a regular file, or a symbolic link (replaced, never written
    /// through), is ever replaced: a directory, FIFO, device or socket at the
    /// path, or a link to one, is archive_io and stays as it was. The new
    /// file's permissions follow `permissions`; a link counts as the file it
    /// names. Stale temporaries in the directory are removed first. Returns
    /// the bytes written, or archive_io.
    static Expected<std::size_t> write(std::filesystem::path const& path, std::span<std::byte const> bytes,
                                       Permissions permissions = {});
};

/// CRC-32C (Castagnoli) of `bytes`.
std::uint32_t crc32c(std::span<std::byte const> bytes) noexcept;

}  // namespace vek::rt::detail

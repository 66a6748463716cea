#pragma once
// Graph files: an equation image in the runtime library's container under the
// tag "vekgraph". Writing fills the header; reading checks the header, decodes
// the payload, ties the payload to the header and validates the image, in
// that order, and answers with the first failure as an errc.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/expected.hpp"
#include "persist/image.hpp"
#include "runtime/container.hpp"

namespace vek::rt {

inline constexpr std::string_view graph_tag = "vekgraph";
/// The version written for a file whose nodes use only the original operations.
inline constexpr std::uint32_t graph_version = 4;
/// The version written for a file whose nodes use an operation from
/// `first_extended_op` on: builds that predate those operations refuse it by
/// its version (bad_archive) instead of reading a node they cannot evaluate.
inline constexpr std::uint32_t graph_version_extended = 5;
/// The oldest version read. Files of version 3 order commutative operands and
/// sum derivative contributions by node id: their derived parts are derived
/// again in this build's order (not compared) and their kernels are dropped,
/// to be compiled again from programs of this build.
inline constexpr std::uint32_t oldest_graph_version = 3;

/// Whether files of `version` are written by this build (their derived parts
/// and kernel records are this build's own).
inline constexpr bool is_current_graph_version(std::uint32_t version) {
    return version == graph_version || version == graph_version_extended;
}
inline constexpr std::uint8_t graph_scalar_size = sizeof(double);
inline constexpr std::uint8_t graph_scalar_kind = 1;  ///< the kind code of double

/// A decoded graph file. `header.tag` names `graph_tag` itself, not the file's bytes.
struct GraphFile {
    detail::FileHeader header;
    EquationImage image;
};

/// The header a graph file of `image` carries (payload_crc is the container's).
detail::FileHeader graph_header(EquationImage const& image);

/// The complete file bytes of an image.
std::vector<std::byte> pack_graph_file(EquationImage const& image);

/// Stores the image at `path`, replacing any file there whole; archive_io on failure.
Expected<std::size_t> write_graph_file(EquationImage const& image, std::filesystem::path const& path);

/// Unpacks and decodes file bytes: the container's own errc, bad_archive for
/// another version, layout or scalar, archive_corrupt for a payload that does
/// not decode. Neither the integrity check nor the validation is made here.
Expected<GraphFile> read_graph_payload(std::span<std::byte const> bytes);

/// read_graph_payload, then the integrity check (the payload's model node
/// count and digest are the header's), validate_image and rederive.
Expected<GraphFile> check_graph_bytes(std::span<std::byte const> bytes);

/// Reads the file at `path` header first (Container::load) and checks it as
/// check_graph_bytes does, with the same codes.
Expected<GraphFile> read_checked(std::filesystem::path const& path);

/// The model digest of an equation: its symbols and its first model_nodes nodes.
std::uint64_t equation_digest(Equation const& eq);

/// Whether a checked file describes the model with these outputs and digest.
bool describes(GraphFile const& file, std::span<std::uint32_t const> outputs, std::uint64_t digest);

}  // namespace vek::rt

#pragma once
// The graph-file payload: an operation-name table followed by the fields of
// an EquationImage, little-endian, without padding. The layout is written
// down field by field at the top of payload.cpp and in docs/graph-file.md.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"
#include "persist/image.hpp"

namespace vek::rt {

/// The payload bytes of an image, with the operation names in code order.
std::vector<std::byte> encode_payload(EquationImage const& image);

/// The same with the name table given: every node's operation is written as
/// the position of its display text in `names`, which must hold the display
/// text of every operation the image's nodes use; other names may be present.
/// A build with another operation order writes files this way.
std::vector<std::byte> encode_payload(EquationImage const& image, std::span<std::string_view const> names);

/// Decodes a payload. archive_corrupt when a read runs short, a count exceeds
/// the bytes left, a node's operation is not a known one, an enumeration byte
/// is out of range, or bytes are left over. Nothing is validated beyond that.
Expected<EquationImage> decode_payload(std::span<std::byte const> payload);

/// The fingerprint of the header and payload layout: changes whenever a
/// field is added, removed, reordered, renamed or given another type.
std::uint32_t layout_fingerprint();

/// 64-bit FNV-1a over the symbol names, the model node count and the first
/// `model_nodes` nodes, so nodes appended later never change it.
std::uint64_t model_digest(std::span<std::string const> symbols, std::span<ArenaNode const> nodes,
                           std::uint32_t model_nodes);

}  // namespace vek::rt

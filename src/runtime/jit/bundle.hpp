#pragma once
// Several objects as one: the object code of a kernel compiled in parts,
// which is sealed, cached and loaded as a single object would be. The bytes
// are "vekparts", the number of objects and their sizes (64-bit little
// endian), then the objects. A single object is kept as it is, so object
// code of one part reads as before. Internal to the runtime library.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace vek::jit::detail {

/// The objects as one bundle; one object as it is.
std::vector<std::byte> bundle_objects(std::vector<std::vector<std::byte>> objects);

/// The objects of a bundle, or the bytes as one object when they are not a
/// bundle; nothing when a bundle's sizes do not add up.
std::optional<std::vector<std::span<std::byte const>>> unbundle_objects(std::span<std::byte const> bytes);

}  // namespace vek::jit::detail

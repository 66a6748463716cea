#pragma once
// A graph file's derived parts — the Jacobian pattern, the Hessian plans and
// the derivative nodes they name — are covered by a checksum that anyone can
// recompute, and only the model nodes by the header's digest. So a file's
// derived parts are never taken on trust: they are derived again from the
// file's model and used only when they are the very structures this build
// derives.

#include "core/expected.hpp"
#include "persist/image.hpp"

namespace vek::rt {

/// What becomes of a file's own derived parts: compared with those derived
/// again, or replaced by them unseen (a file of an older version, which
/// derived in another order).
enum class StoredParts { compared, replaced };

/// The image with its Jacobian pattern and Hessian plans (when it carries
/// any) derived afresh from its model, and any node that deriving appended;
/// when `compared`, archive_corrupt where the file's parts differ in structure
/// from those. The image must be validated.
Expected<EquationImage> rederive(EquationImage image, StoredParts stored = StoredParts::compared);

/// Node classes under structural equality: two nodes share a class exactly
/// when they have the same operation, slot and operand classes, and, for
/// constants, the same bit pattern (so a NaN constant equals its copies).
std::vector<std::uint32_t> structural_classes(std::span<ArenaNode const> nodes);

}  // namespace vek::rt

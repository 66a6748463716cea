#pragma once
// The structural checks a decoded image must pass before anything is built
// from it. A graph file is data from anywhere: an image that passes can be
// evaluated, differentiated and drawn without reading outside any table.

#include "core/expected.hpp"
#include "persist/image.hpp"

namespace vek::rt {

/// The image itself, or archive_corrupt when any check fails.
Expected<EquationImage> validate_image(EquationImage image);

}  // namespace vek::rt

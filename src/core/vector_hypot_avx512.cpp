// Built with AVX-512F (CMakeLists.txt): called only on processors that have it.
#include "core/vector_hypot.hpp"
#include "core/vector_hypot_body.hpp"

namespace vek::rt::lanes {

__m512d hypot_8(__m512d x, __m512d y) noexcept { return hypot_lanes(x, y); }

}  // namespace vek::rt::lanes

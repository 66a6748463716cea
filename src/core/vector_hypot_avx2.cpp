// Built with AVX2 and FMA (CMakeLists.txt): called only on processors that
// have them.
#include "core/vector_hypot.hpp"
#include "core/vector_hypot_body.hpp"

namespace vek::rt::lanes {

double hypot_1(double x, double y) noexcept { return hypot_lanes(x, y); }
__m128d hypot_2(__m128d x, __m128d y) noexcept { return hypot_lanes(x, y); }
__m256d hypot_4(__m256d x, __m256d y) noexcept { return hypot_lanes(x, y); }

}  // namespace vek::rt::lanes

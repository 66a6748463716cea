#pragma once
// hypot at 1, 2, 4 and 8 lanes, taking and returning its operands in
// registers, within 1 ulp (about 0.5) and with the same bits at every width.
// Each width is built for its own instruction set in its own file
// (vector_hypot_avx2.cpp: AVX2 and FMA, scalar included;
// vector_hypot_avx512.cpp: AVX-512F); call one only when the processor has it
// (vector_maths_width()).

#include <immintrin.h>

namespace vek::rt::lanes {

double hypot_1(double x, double y) noexcept;
__m128d hypot_2(__m128d x, __m128d y) noexcept;
__m256d hypot_4(__m256d x, __m256d y) noexcept;
__m512d hypot_8(__m512d x, __m512d y) noexcept;

}  // namespace vek::rt::lanes

#pragma once

// GCC 12 reports the undefined pass-through operand of unmasked AVX-512 intrinsics as possibly
// uninitialized once they are inlined into a kernel; the operand is never read. Files that use
// these helpers include the intrinsics through here, first, so that the silence covers them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cmath>

#include "Inference/Core/VectorExp.h"

namespace murmurline::ParakeetVectorMath {

// The element-wise functions the encoder's kernels apply, in a scalar form and a 16-lane
// AVX-512 form over the shared vector exponential.

inline float silu(float v) { return v / (1.0f + std::exp(-v)); }
inline float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

__attribute__((target("avx512f"))) inline __m512 silu512(__m512 v) {
    const __m512 denominator = _mm512_add_ps(_mm512_set1_ps(1.0f), exp512(_mm512_sub_ps(_mm512_setzero_ps(), v)));
    return _mm512_div_ps(v, denominator);
}

__attribute__((target("avx512f"))) inline __m512 sigmoid512(__m512 v) {
    const __m512 denominator = _mm512_add_ps(_mm512_set1_ps(1.0f), exp512(_mm512_sub_ps(_mm512_setzero_ps(), v)));
    return _mm512_div_ps(_mm512_set1_ps(1.0f), denominator);
}

// Lanes [0, count) of 16, for the ragged end of a row.
__attribute__((target("avx512f"))) inline __mmask16 firstLanes(int count) {
    return count >= 16 ? static_cast<__mmask16>(0xffff)
                       : static_cast<__mmask16>((1u << (count > 0 ? count : 0)) - 1u);
}

}  // namespace murmurline::ParakeetVectorMath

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

// The element-wise functions the encoder's kernels apply, in a scalar form and 16-lane AVX-512
// and 8-lane AVX2 forms over the shared vector exponentials (whose header holds the vector
// SiLU both engines use).

inline float silu(float v) { return v / (1.0f + std::exp(-v)); }
inline float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

__attribute__((target("avx512f"))) inline __m512 sigmoid512(__m512 v) {
    const __m512 denominator = _mm512_add_ps(_mm512_set1_ps(1.0f), exp512(_mm512_sub_ps(_mm512_setzero_ps(), v)));
    return _mm512_div_ps(_mm512_set1_ps(1.0f), denominator);
}

__attribute__((target("avx2,fma"))) inline __m256 sigmoid256(__m256 v) {
    const __m256 denominator = _mm256_add_ps(_mm256_set1_ps(1.0f), exp256(_mm256_sub_ps(_mm256_setzero_ps(), v)));
    return _mm256_div_ps(_mm256_set1_ps(1.0f), denominator);
}

// The sum and the largest of eight lanes.
__attribute__((target("avx2"))) inline float reduceAdd256(__m256 v) {
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    return _mm_cvtss_f32(_mm_add_ss(h, _mm_shuffle_ps(h, h, 1)));
}

__attribute__((target("avx2"))) inline float reduceMax256(__m256 v) {
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    return _mm_cvtss_f32(_mm_max_ss(h, _mm_shuffle_ps(h, h, 1)));
}

// Lanes [0, count) of 8 as a lane mask for maskload and maskstore.
__attribute__((target("avx2"))) inline __m256i firstLanes256(int count) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Lanes [0, count) of 16, for the ragged end of a row.
__attribute__((target("avx512f"))) inline __mmask16 firstLanes(int count) {
    return count >= 16 ? static_cast<__mmask16>(0xffff)
                       : static_cast<__mmask16>((1u << (count > 0 ? count : 0)) - 1u);
}

}  // namespace murmurline::ParakeetVectorMath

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

namespace murmurline::ParakeetVectorMath {

// The element-wise functions the encoder's kernels apply, in a scalar form and a 16-lane
// AVX-512 form. The vector exponential is a degree-6 polynomial on [-ln 2 / 2, ln 2 / 2]
// scaled by a power of two: within a few units in the last place of expf, which the
// softmax and the SiLU cannot tell apart, at a fraction of the cost of calling it per lane.

inline float silu(float v) { return v / (1.0f + std::exp(-v)); }
inline float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

__attribute__((target("avx512f"))) inline __m512 exp512(__m512 x) {
    // Below -87.3 the result is a subnormal or zero either way; above 88.7 it overflows.
    x = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(-87.3f)), _mm512_set1_ps(88.7f));
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693145751953125f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(1.428606765330187e-06f), r);
    __m512 p = _mm512_set1_ps(1.0f / 720.0f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 120.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 24.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 6.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.5f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
    return _mm512_scalef_ps(p, n);
}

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

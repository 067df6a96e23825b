#pragma once

// The float lanes of a 256-bit vector (AVX2 with FMA), as every kernel of that width spells
// them. Each function is inlined into its caller, which must be compiled for at least AVX2
// and FMA; so a kernel compiled for a wider set (AVX-VNNI, F16C) inlines them as well. A
// kernel written once for both widths takes these or SimdLanes512.h's as its `Vector`.

#include "Inference/Core/VectorExp.h"

namespace murmurline::simd {

#define MURMURLINE_LANES256 __attribute__((target("avx2,fma"), always_inline)) static inline

struct Lanes256 {
    static constexpr int lanes = 8;
    using Floats = __m256;
    // Lanes [0, count) of a row, as the masked loads and stores take them.
    using Mask = __m256i;

    MURMURLINE_LANES256 Floats zero() { return _mm256_setzero_ps(); }
    MURMURLINE_LANES256 Floats set1(float v) { return _mm256_set1_ps(v); }
    MURMURLINE_LANES256 Floats broadcast(const float* p) { return _mm256_broadcast_ss(p); }
    MURMURLINE_LANES256 Floats load(const float* p) { return _mm256_loadu_ps(p); }
    MURMURLINE_LANES256 void store(float* p, Floats v) { _mm256_storeu_ps(p, v); }
    MURMURLINE_LANES256 Floats add(Floats a, Floats b) { return _mm256_add_ps(a, b); }
    MURMURLINE_LANES256 Floats sub(Floats a, Floats b) { return _mm256_sub_ps(a, b); }
    MURMURLINE_LANES256 Floats mul(Floats a, Floats b) { return _mm256_mul_ps(a, b); }
    MURMURLINE_LANES256 Floats div(Floats a, Floats b) { return _mm256_div_ps(a, b); }
    MURMURLINE_LANES256 Floats max(Floats a, Floats b) { return _mm256_max_ps(a, b); }
    MURMURLINE_LANES256 Floats fmadd(Floats a, Floats b, Floats c) { return _mm256_fmadd_ps(a, b, c); }
    MURMURLINE_LANES256 Floats exp(Floats v) { return exp256(v); }
    MURMURLINE_LANES256 Floats silu(Floats v) { return silu256(v); }
    MURMURLINE_LANES256 Floats sigmoid(Floats v) {
        return _mm256_div_ps(_mm256_set1_ps(1.0f),
                             _mm256_add_ps(_mm256_set1_ps(1.0f), exp256(_mm256_sub_ps(_mm256_setzero_ps(), v))));
    }

    // The sum and the largest of the lanes: the halves, then pairs, then the last two.
    MURMURLINE_LANES256 float reduceAdd(Floats v) {
        const __m128 q = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        const __m128 h = _mm_add_ps(q, _mm_movehl_ps(q, q));
        return _mm_cvtss_f32(_mm_add_ss(h, _mm_movehdup_ps(h)));
    }
    MURMURLINE_LANES256 float reduceMax(Floats v) {
        const __m128 q = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        const __m128 h = _mm_max_ps(q, _mm_movehl_ps(q, q));
        return _mm_cvtss_f32(_mm_max_ss(h, _mm_movehdup_ps(h)));
    }

    // Lanes [0, count) of 8; count may be negative or past the width.
    MURMURLINE_LANES256 Mask firstLanes(int count) {
        return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    }
    // The masked-off lanes read as zero and are left alone when stored.
    MURMURLINE_LANES256 Floats load(const float* p, Mask mask) { return _mm256_maskload_ps(p, mask); }
    MURMURLINE_LANES256 void store(float* p, Mask mask, Floats v) { _mm256_maskstore_ps(p, mask, v); }
    // acc with the lanes of the mask replaced by max(acc, v), or by acc + v.
    MURMURLINE_LANES256 Floats maxIn(Floats acc, Mask mask, Floats v) {
        return _mm256_blendv_ps(acc, _mm256_max_ps(acc, v), _mm256_castsi256_ps(mask));
    }
    MURMURLINE_LANES256 Floats addIn(Floats acc, Mask mask, Floats v) {
        return _mm256_add_ps(acc, _mm256_and_ps(v, _mm256_castsi256_ps(mask)));
    }
    // The first `count` values at p, zeros past them: whole vectors without a mask.
    MURMURLINE_LANES256 Floats loadFirst(const float* p, int count) {
        return count >= lanes ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, firstLanes(count));
    }
    MURMURLINE_LANES256 void storeFirst(float* p, Floats v, int count) {
        if (count >= lanes)
            _mm256_storeu_ps(p, v);
        else
            _mm256_maskstore_ps(p, firstLanes(count), v);
    }
};

#undef MURMURLINE_LANES256

}  // namespace murmurline::simd

#pragma once

// The float lanes of a 512-bit vector (AVX-512 F), as every kernel of that width spells them;
// the 512-bit counterpart of SimdLanes256.h, with the same names. Each function is inlined
// into its caller, which must be compiled for at least AVX-512 F.

#include "Inference/Core/VectorExp.h"

namespace murmurline::simd {

#define MURMURLINE_LANES512 __attribute__((target("avx512f"), always_inline)) static inline

struct Lanes512 {
    static constexpr int lanes = 16;
    using Floats = __m512;
    using Mask = __mmask16;

    MURMURLINE_LANES512 Floats zero() { return _mm512_setzero_ps(); }
    MURMURLINE_LANES512 Floats set1(float v) { return _mm512_set1_ps(v); }
    MURMURLINE_LANES512 Floats broadcast(const float* p) { return _mm512_set1_ps(*p); }
    MURMURLINE_LANES512 Floats load(const float* p) { return _mm512_loadu_ps(p); }
    MURMURLINE_LANES512 void store(float* p, Floats v) { _mm512_storeu_ps(p, v); }
    MURMURLINE_LANES512 Floats add(Floats a, Floats b) { return _mm512_add_ps(a, b); }
    MURMURLINE_LANES512 Floats sub(Floats a, Floats b) { return _mm512_sub_ps(a, b); }
    MURMURLINE_LANES512 Floats mul(Floats a, Floats b) { return _mm512_mul_ps(a, b); }
    MURMURLINE_LANES512 Floats div(Floats a, Floats b) { return _mm512_div_ps(a, b); }
    MURMURLINE_LANES512 Floats max(Floats a, Floats b) { return _mm512_max_ps(a, b); }
    MURMURLINE_LANES512 Floats fmadd(Floats a, Floats b, Floats c) { return _mm512_fmadd_ps(a, b, c); }
    MURMURLINE_LANES512 Floats exp(Floats v) { return exp512(v); }
    MURMURLINE_LANES512 Floats silu(Floats v) { return silu512(v); }
    MURMURLINE_LANES512 Floats sigmoid(Floats v) {
        return _mm512_div_ps(_mm512_set1_ps(1.0f),
                             _mm512_add_ps(_mm512_set1_ps(1.0f), exp512(_mm512_sub_ps(_mm512_setzero_ps(), v))));
    }

    MURMURLINE_LANES512 float reduceAdd(Floats v) { return _mm512_reduce_add_ps(v); }
    MURMURLINE_LANES512 float reduceMax(Floats v) { return _mm512_reduce_max_ps(v); }

    // Lanes [0, count) of 16; count may be negative or past the width.
    MURMURLINE_LANES512 Mask firstLanes(int count) {
        return count >= 16 ? static_cast<Mask>(0xffff) : static_cast<Mask>((1u << (count > 0 ? count : 0)) - 1u);
    }
    // The masked-off lanes read as zero and are left alone when stored.
    MURMURLINE_LANES512 Floats load(const float* p, Mask mask) { return _mm512_maskz_loadu_ps(mask, p); }
    MURMURLINE_LANES512 void store(float* p, Mask mask, Floats v) { _mm512_mask_storeu_ps(p, mask, v); }
    // acc with the lanes of the mask replaced by max(acc, v), or by acc + v.
    MURMURLINE_LANES512 Floats maxIn(Floats acc, Mask mask, Floats v) {
        return _mm512_mask_max_ps(acc, mask, acc, v);
    }
    MURMURLINE_LANES512 Floats addIn(Floats acc, Mask mask, Floats v) {
        return _mm512_mask_add_ps(acc, mask, acc, v);
    }
    // The first `count` values at p, zeros past them (masked at every width: a mask costs
    // nothing here).
    MURMURLINE_LANES512 Floats loadFirst(const float* p, int count) {
        return _mm512_maskz_loadu_ps(firstLanes(count), p);
    }
    MURMURLINE_LANES512 void storeFirst(float* p, Floats v, int count) {
        _mm512_mask_storeu_ps(p, firstLanes(count), v);
    }
};

#undef MURMURLINE_LANES512

}  // namespace murmurline::simd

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

// The scalar forms of the element-wise functions the encoder's kernels apply; the vector
// forms are the lanes' (Inference/Core/SimdLanes256.h and SimdLanes512.h).

inline float silu(float v) { return v / (1.0f + std::exp(-v)); }
inline float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

}  // namespace murmurline::ParakeetVectorMath

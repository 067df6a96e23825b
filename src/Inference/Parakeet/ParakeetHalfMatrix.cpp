/*
 * Multiplies half-precision weights with float vectors, widening the weights as they are read so
 * that they can stay in 16 bits in memory. dot() chooses a kernel by a width looked up once, and
 * fromFloats() builds the matrices that hold such weights. The kernels add in different orders, so
 * their results may differ in the last bits.
 */
#include "Inference/Parakeet/ParakeetHalfMatrix.h"

#include "Inference/Parakeet/ParakeetVectorMath.h"

#include "Inference/Core/SimdLanes256.h"
#include "Inference/Core/SimdLanes512.h"

#include <cmath>

#include "Inference/Core/InstructionSet.h"
#include "Inference/Core/HalfFloat.h"

namespace murmurline {

namespace ParakeetHalf {

namespace {

float dotScalar(const std::uint16_t* w, const float* x, int n) {
    float sum = 0.0f;
    for (int k = 0; k < n; ++k) sum += halfToFloat(w[k]) * x[k];
    return sum;
}

__attribute__((target("avx512f"))) float dot512(const std::uint16_t* w, const float* x, int n) {
    // Two sums let one multiply-add start before the previous one has finished. For n = 50 the
    // first loop takes 32 elements, the second 16 and the scalar tail the last 2.
    __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
    int k = 0;
    for (; k + 32 <= n; k += 32) {
        const __m512 w0 = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + k)));
        const __m512 w1 = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + k + 16)));
        acc0 = _mm512_fmadd_ps(w0, _mm512_loadu_ps(x + k), acc0);
        acc1 = _mm512_fmadd_ps(w1, _mm512_loadu_ps(x + k + 16), acc1);
    }
    for (; k + 16 <= n; k += 16)
        acc0 = _mm512_fmadd_ps(_mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + k))),
                               _mm512_loadu_ps(x + k), acc0);
    float sum = _mm512_reduce_add_ps(_mm512_add_ps(acc0, acc1));
    for (; k < n; ++k) sum += halfToFloat(w[k]) * x[k];
    return sum;
}

__attribute__((target("avx2,fma,f16c"))) float dot256(const std::uint16_t* w, const float* x, int n) {
    // The same scheme at half the width: n = 30 splits into 16, 8 and 6. F16C supplies the
    // conversion from half precision.
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    int k = 0;
    for (; k + 16 <= n; k += 16) {
        const __m256 w0 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k)));
        const __m256 w1 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k + 8)));
        acc0 = _mm256_fmadd_ps(w0, _mm256_loadu_ps(x + k), acc0);
        acc1 = _mm256_fmadd_ps(w1, _mm256_loadu_ps(x + k + 8), acc1);
    }
    for (; k + 8 <= n; k += 8)
        acc0 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k))),
                               _mm256_loadu_ps(x + k), acc0);
    float sum = simd::Lanes256::reduceAdd(_mm256_add_ps(acc0, acc1));
    for (; k < n; ++k) sum += halfToFloat(w[k]) * x[k];
    return sum;
}

int vectorWidth() {
    static const int bits = bestVectorBits();
    return bits;
}

}  // namespace

float dot(const std::uint16_t* w, const float* x, int n) {
    switch (vectorWidth()) {
    case 512: return dot512(w, x, n);
    case 256: return dot256(w, x, n);
    default: break;
    }
    // Also reached for a width that has no kernel here, so every processor gets a result.
    return dotScalar(w, x, n);
}

}  // namespace ParakeetHalf

ParakeetHalfMatrix ParakeetHalfMatrix::fromFloats(std::span<const float> values, int rows, int cols) {
    ParakeetHalfMatrix m;
    m.rows = rows;
    m.cols = cols;
    m.values.resize(values.size());
    // Writes through the raw pointer, so the storage has to be sized first. The length comes from
    // the span, which should hold rows × cols values.
    floatsToHalves(values.data(), m.values.data(), values.size());
    return m;
}

}  // namespace murmurline

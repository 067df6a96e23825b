#include "Inference/Qwen3/VectorMath.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "Inference/Core/InstructionSet.h"
#include "Inference/Core/SimdLanes256.h"
#include "Inference/Core/SimdLanes512.h"
#include "Inference/Core/VectorExp.h"

// GCC 12 reports the deliberately undefined upper halves inside its own reduction intrinsics.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace murmurline::vector_math {

namespace {

float dotScalar(const float* a, const float* b, std::size_t n) noexcept {
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

void addScaledScalar(float* y, const float* x, float a, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) y[i] += a * x[i];
}

__attribute__((target("avx2,fma"))) float dotAvx2(const float* a, const float* b, std::size_t n) noexcept {
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
    }
    float sum = simd::Lanes256::reduceAdd(_mm256_add_ps(acc0, acc1));
    for (; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

__attribute__((target("avx2,fma"))) void addScaledAvx2(float* y, const float* x, float a, std::size_t n) noexcept {
    const __m256 av = _mm256_set1_ps(a);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(av, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    for (; i < n; ++i) y[i] += a * x[i];
}

__attribute__((target("avx512f"))) float dotAvx512(const float* a, const float* b, std::size_t n) noexcept {
    __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc0);
        acc1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), acc1);
    }
    for (; i + 16 <= n; i += 16) acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc0);
    float sum = simd::Lanes512::reduceAdd(_mm512_add_ps(acc0, acc1));
    for (; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

__attribute__((target("avx512f"))) void addScaledAvx512(float* y, const float* x, float a, std::size_t n) noexcept {
    const __m512 av = _mm512_set1_ps(a);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16)
        _mm512_storeu_ps(y + i, _mm512_fmadd_ps(av, _mm512_loadu_ps(x + i), _mm512_loadu_ps(y + i)));
    for (; i < n; ++i) y[i] += a * x[i];
}

void siluMultiplyScalar(float* gate, const float* up, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) gate[i] = gate[i] / (1.0f + std::exp(-gate[i])) * up[i];
}

__attribute__((target("avx512f,fma"))) void siluMultiplyAvx512(float* gate, const float* up,
                                                               std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16)
        _mm512_storeu_ps(gate + i, _mm512_mul_ps(silu512(_mm512_loadu_ps(gate + i)), _mm512_loadu_ps(up + i)));
    siluMultiplyScalar(gate + i, up + i, n - i);
}

__attribute__((target("avx2,fma"))) void siluMultiplyAvx2(float* gate, const float* up, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(gate + i, _mm256_mul_ps(silu256(_mm256_loadu_ps(gate + i)), _mm256_loadu_ps(up + i)));
    siluMultiplyScalar(gate + i, up + i, n - i);
}

// A step's logits (151,936 of them for Qwen3) come from every thread's cache, and picking the
// next token from them with std::max_element took a tenth of a decode step at 8 threads. Both
// vector forms take the largest value first, four registers at a time, then the first place it
// is found. The operands of the maximum are ordered so that a NaN never replaces the running
// maximum, as it never compares larger in std::max_element; a NaN in the first place stays,
// as there.
std::size_t argmaxScalar(const float* x, std::size_t n) noexcept {
    return n == 0 ? 0 : std::size_t(std::max_element(x, x + n) - x);
}

__attribute__((target("avx512f"))) std::size_t argmaxAvx512(const float* x, std::size_t n) noexcept {
    if (n == 0 || std::isnan(x[0])) return 0;
    __m512 largest[4];
    for (auto& m : largest) m = _mm512_set1_ps(-INFINITY);
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64)
        for (int k = 0; k < 4; ++k) largest[k] = _mm512_max_ps(_mm512_loadu_ps(x + i + 16 * k), largest[k]);
    float top = simd::Lanes512::reduceMax(
        _mm512_max_ps(_mm512_max_ps(largest[0], largest[1]), _mm512_max_ps(largest[2], largest[3])));
    for (; i < n; ++i) top = x[i] > top ? x[i] : top;
    const __m512 wanted = _mm512_set1_ps(top);
    for (i = 0; i + 16 <= n; i += 16)
        if (const __mmask16 hit = _mm512_cmp_ps_mask(_mm512_loadu_ps(x + i), wanted, _CMP_EQ_OQ))
            return i + std::size_t(__builtin_ctz(hit));
    for (; i < n; ++i)
        if (x[i] == top) return i;
    return 0;  // not reached: the first value is a number, so the largest is one of them
}

__attribute__((target("avx2"))) std::size_t argmaxAvx2(const float* x, std::size_t n) noexcept {
    if (n == 0 || std::isnan(x[0])) return 0;
    __m256 largest[4];
    for (auto& m : largest) m = _mm256_set1_ps(-INFINITY);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32)
        for (int k = 0; k < 4; ++k) largest[k] = _mm256_max_ps(_mm256_loadu_ps(x + i + 8 * k), largest[k]);
    const __m256 m = _mm256_max_ps(_mm256_max_ps(largest[0], largest[1]), _mm256_max_ps(largest[2], largest[3]));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, m);
    float top = -INFINITY;
    for (float lane : lanes) top = lane > top ? lane : top;
    for (; i < n; ++i) top = x[i] > top ? x[i] : top;
    const __m256 wanted = _mm256_set1_ps(top);
    for (i = 0; i + 8 <= n; i += 8)
        if (const int hit = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(x + i), wanted, _CMP_EQ_OQ)))
            return i + std::size_t(__builtin_ctz(unsigned(hit)));
    for (; i < n; ++i)
        if (x[i] == top) return i;
    return 0;  // not reached, as above
}

struct Table {
    float (*dot)(const float*, const float*, std::size_t) noexcept;
    void (*addScaled)(float*, const float*, float, std::size_t) noexcept;
    void (*siluMultiply)(float*, const float*, std::size_t) noexcept;
    std::size_t (*argmax)(const float*, std::size_t) noexcept;
};

const Table& table() {
    static const Table chosen = [] {
        const int bits = bestVectorBits();
        if (bits == 512) return Table{dotAvx512, addScaledAvx512, siluMultiplyAvx512, argmaxAvx512};
        if (bits == 256) return Table{dotAvx2, addScaledAvx2, siluMultiplyAvx2, argmaxAvx2};
        return Table{dotScalar, addScaledScalar, siluMultiplyScalar, argmaxScalar};
    }();
    return chosen;
}

}  // namespace

float dot(const float* a, const float* b, std::size_t n) noexcept { return table().dot(a, b, n); }

void addScaled(float* y, const float* x, float a, std::size_t n) noexcept { table().addScaled(y, x, a, n); }

void siluMultiply(float* gate, const float* up, std::size_t n) noexcept { table().siluMultiply(gate, up, n); }

std::size_t argmax(const float* x, std::size_t n) noexcept { return table().argmax(x, n); }

void rmsNorm(float* out, const float* x, const float* weight, std::size_t n, float epsilon) noexcept {
    const float meanSquare = dot(x, x, n) / float(n);
    const float scale = 1.0f / std::sqrt(meanSquare + epsilon);
    for (std::size_t i = 0; i < n; ++i) out[i] = x[i] * scale * weight[i];
}

}  // namespace murmurline::vector_math

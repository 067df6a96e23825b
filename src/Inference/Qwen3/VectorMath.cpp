#include "Inference/Qwen3/VectorMath.h"

#include <immintrin.h>

#include <cmath>

#include "Inference/Core/CpuFeatures.h"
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

__attribute__((target("avx2,fma"))) float dotAvx2(const float* a, const float* b,
                                                  std::size_t n) noexcept {
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
    }
    const __m256 acc = _mm256_add_ps(acc0, acc1);
    const __m128 q = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
    const __m128 h = _mm_add_ps(q, _mm_movehl_ps(q, q));
    float sum = _mm_cvtss_f32(_mm_add_ss(h, _mm_movehdup_ps(h)));
    for (; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

__attribute__((target("avx2,fma"))) void addScaledAvx2(float* y, const float* x, float a,
                                                       std::size_t n) noexcept {
    const __m256 av = _mm256_set1_ps(a);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(av, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    for (; i < n; ++i) y[i] += a * x[i];
}

__attribute__((target("avx512f"))) float dotAvx512(const float* a, const float* b,
                                                   std::size_t n) noexcept {
    __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc0);
        acc1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), acc1);
    }
    for (; i + 16 <= n; i += 16)
        acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc0);
    float sum = _mm512_reduce_add_ps(_mm512_add_ps(acc0, acc1));
    for (; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

__attribute__((target("avx512f"))) void addScaledAvx512(float* y, const float* x, float a,
                                                        std::size_t n) noexcept {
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

__attribute__((target("avx2,fma"))) void siluMultiplyAvx2(float* gate, const float* up,
                                                          std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(gate + i, _mm256_mul_ps(silu256(_mm256_loadu_ps(gate + i)), _mm256_loadu_ps(up + i)));
    siluMultiplyScalar(gate + i, up + i, n - i);
}

struct Table {
    float (*dot)(const float*, const float*, std::size_t) noexcept;
    void (*addScaled)(float*, const float*, float, std::size_t) noexcept;
    void (*siluMultiply)(float*, const float*, std::size_t) noexcept;
};

const Table& table() {
    static const Table chosen = [] {
        const auto& cpu = CpuFeatures::detected();
        if (cpu.avx512f) return Table{dotAvx512, addScaledAvx512, siluMultiplyAvx512};
        if (cpu.avx2 && cpu.fma) return Table{dotAvx2, addScaledAvx2, siluMultiplyAvx2};
        return Table{dotScalar, addScaledScalar, siluMultiplyScalar};
    }();
    return chosen;
}

}  // namespace

float dot(const float* a, const float* b, std::size_t n) noexcept { return table().dot(a, b, n); }

void addScaled(float* y, const float* x, float a, std::size_t n) noexcept {
    table().addScaled(y, x, a, n);
}

void siluMultiply(float* gate, const float* up, std::size_t n) noexcept {
    table().siluMultiply(gate, up, n);
}

void rmsNorm(float* out, const float* x, const float* weight, std::size_t n,
             float epsilon) noexcept {
    const float meanSquare = dot(x, x, n) / float(n);
    const float scale = 1.0f / std::sqrt(meanSquare + epsilon);
    for (std::size_t i = 0; i < n; ++i) out[i] = x[i] * scale * weight[i];
}

}  // namespace murmurline::vector_math

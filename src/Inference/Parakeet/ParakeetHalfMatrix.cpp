#include "Inference/Parakeet/ParakeetHalfMatrix.h"

#include "Inference/Parakeet/ParakeetVectorMath.h"

#include <bit>
#include <cmath>

#include "Inference/Core/CpuFeatures.h"

namespace murmurline {

namespace ParakeetHalf {

std::uint16_t fromFloat(float value) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    const std::uint32_t magnitude = bits & 0x7fffffffu;
    if (magnitude >= 0x7f800000u) return sign | (magnitude > 0x7f800000u ? 0x7e00u : 0x7c00u);  // NaN, infinity
    if (magnitude >= 0x477ff000u) return sign | 0x7c00u;  // 65520 and above round to infinity
    if (magnitude < 0x38800000u) {
        // Below the smallest normal half: a multiple of 2^-24, which scaling by 2^24 makes an
        // integer exactly before rounding; 1024 there is the smallest normal's encoding.
        const float scaled = std::bit_cast<float>(magnitude) * 16777216.0f;
        return sign | static_cast<std::uint16_t>(std::lrintf(scaled));
    }
    // Rebias the exponent and round the mantissa's low thirteen bits to even; a carry moves
    // into the exponent as it should.
    const std::uint32_t rounded = magnitude + 0xfffu + ((magnitude >> 13) & 1u);
    return sign | static_cast<std::uint16_t>((rounded - 0x38000000u) >> 13);
}

float toFloat(std::uint16_t half) {
    const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
    const std::uint32_t exponent = (half >> 10) & 0x1fu, mantissa = half & 0x3ffu;
    if (exponent == 0) {
        const float magnitude = static_cast<float>(mantissa) / 16777216.0f;
        return sign ? -magnitude : magnitude;
    }
    if (exponent == 31) return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));
    return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

namespace {

float dotScalar(const std::uint16_t* w, const float* x, int n) {
    float sum = 0.0f;
    for (int k = 0; k < n; ++k) sum += toFloat(w[k]) * x[k];
    return sum;
}

__attribute__((target("avx512f"))) float dot512(const std::uint16_t* w, const float* x, int n) {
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
    for (; k < n; ++k) sum += toFloat(w[k]) * x[k];
    return sum;
}

// The processor's own conversion, which rounds the same way as fromFloat.
__attribute__((target("avx512f"))) void fromFloats512(const float* in, std::size_t count, std::uint16_t* out) {
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                            _mm512_cvtps_ph(_mm512_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    for (; i < count; ++i) out[i] = fromFloat(in[i]);
}

bool wide() {
    static const bool available = CpuFeatures::detected().avx512f;
    return available;
}

}  // namespace

float dot(const std::uint16_t* w, const float* x, int n) { return wide() ? dot512(w, x, n) : dotScalar(w, x, n); }

}  // namespace ParakeetHalf

ParakeetHalfMatrix ParakeetHalfMatrix::fromFloats(std::span<const float> values, int rows, int cols) {
    ParakeetHalfMatrix m;
    m.rows = rows;
    m.cols = cols;
    m.values.resize(values.size());
    if (ParakeetHalf::wide()) {
        ParakeetHalf::fromFloats512(values.data(), values.size(), m.values.data());
    } else {
        for (std::size_t i = 0; i < values.size(); ++i) m.values[i] = ParakeetHalf::fromFloat(values[i]);
    }
    return m;
}

}  // namespace murmurline

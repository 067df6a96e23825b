// 512-bit kernels with VNNI integer dot products: one 64-byte load holds 128 packed weights.

#include <immintrin.h>

// GCC 12 reports the deliberately undefined upper halves inside its own reduction intrinsics.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "Inference/Qwen3/QuantizedKernelPaths.h"

#define MURMURLINE_AVX512 __attribute__((target("avx512f,avx512bw,avx512vnni,avx512dq,avx512vl,fma,avx2")))

namespace murmurline::kernels {

namespace {

constexpr std::size_t tokenBlock = 64;

MURMURLINE_AVX512 inline float biasDot(const float* b, const float* s, std::size_t n) {
    __m512 acc = _mm512_setzero_ps();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16)
        acc = _mm512_fmadd_ps(_mm512_loadu_ps(b + i), _mm512_loadu_ps(s + i), acc);
    float total = _mm512_reduce_add_ps(acc);
    for (; i < n; ++i) total += b[i] * s[i];
    return total;
}

template <int R, int T>
MURMURLINE_AVX512 void tile(const QuantizedMatrix& w, const QuantizedActivations& x,
                            const float* scales, const float* biases, std::size_t r0,
                            std::size_t m0, float* y, std::size_t ldy) {
    const std::size_t chunks = w.cols / 128;
    const std::size_t groupCount = w.groups();
    const __m512i mask = _mm512_set1_epi8(0x0f);
    __m512 acc[R][T];
    for (int r = 0; r < R; ++r)
        for (int t = 0; t < T; ++t) acc[r][t] = _mm512_setzero_ps();
    const std::uint8_t* rows[R];
    for (int r = 0; r < R; ++r) rows[r] = w.row(r0 + r);
    for (std::size_t c = 0; c < chunks; ++c) {
        // The two halves of 64 bytes hold 64 values each; with groups of 64 they have scales
        // of their own, with larger groups the same one.
        const std::size_t g0 = c * 128 / w.groupSize;
        const std::size_t g1 = (c * 128 + 64) / w.groupSize;
        __m512i wl[R], wh[R];
        __m512 sv[R];
        for (int r = 0; r < R; ++r) {
            const __m512i v = _mm512_loadu_si512(rows[r] + c * 64);
            wl[r] = _mm512_and_si512(v, mask);
            wh[r] = _mm512_and_si512(_mm512_srli_epi16(v, 4), mask);
            sv[r] = _mm512_mask_mov_ps(_mm512_set1_ps(scales[r * groupCount + g0]), 0xff00,
                                       _mm512_set1_ps(scales[r * groupCount + g1]));
        }
        for (int t = 0; t < T; ++t) {
            const std::int8_t* xv = x.values(m0 + t) + c * 128;
            const __m512i xe = _mm512_loadu_si512(xv);
            const __m512i xo = _mm512_loadu_si512(xv + 64);
            const __m512 xl = _mm512_loadu_ps(x.laneScales(m0 + t) + c * 16);
            for (int r = 0; r < R; ++r) {
                __m512i d = _mm512_dpbusd_epi32(_mm512_setzero_si512(), wl[r], xe);
                d = _mm512_dpbusd_epi32(d, wh[r], xo);
                acc[r][t] =
                    _mm512_fmadd_ps(_mm512_cvtepi32_ps(d), _mm512_mul_ps(sv[r], xl), acc[r][t]);
            }
        }
    }
    for (int r = 0; r < R; ++r)
        for (int t = 0; t < T; ++t)
            y[(m0 + t) * ldy + r0 + r] = _mm512_reduce_add_ps(acc[r][t]) +
                                         biasDot(biases + r * groupCount, x.sums(m0 + t), groupCount);
}

}  // namespace

void matmulAvx512Vnni(const QuantizedMatrix& w, const QuantizedActivations& x,
                      std::size_t rowBegin, std::size_t rowEnd, float* y, std::size_t ldy) {
    constexpr int R = 4;
    constexpr int T = 3;
    const std::size_t groupCount = w.groups();
    thread_local std::vector<float> scales, biases;
    scales.resize((rowEnd - rowBegin) * groupCount);
    biases.resize(scales.size());
    for (std::size_t r = rowBegin; r < rowEnd; ++r)
        w.rowParameters(r, scales.data() + (r - rowBegin) * groupCount,
                        biases.data() + (r - rowBegin) * groupCount);
    for (std::size_t block = 0; block < x.count(); block += tokenBlock) {
        const std::size_t blockEnd = std::min(x.count(), block + tokenBlock);
        for (std::size_t r = rowBegin; r < rowEnd;) {
            const float* s = scales.data() + (r - rowBegin) * groupCount;
            const float* b = biases.data() + (r - rowBegin) * groupCount;
            if (rowEnd - r >= R) {
                std::size_t m = block;
                for (; m + T <= blockEnd; m += T) tile<R, T>(w, x, s, b, r, m, y, ldy);
                for (; m < blockEnd; ++m) tile<R, 1>(w, x, s, b, r, m, y, ldy);
                r += R;
            } else {
                std::size_t m = block;
                for (; m + T <= blockEnd; m += T) tile<1, T>(w, x, s, b, r, m, y, ldy);
                for (; m < blockEnd; ++m) tile<1, 1>(w, x, s, b, r, m, y, ldy);
                r += 1;
            }
        }
    }
}

}  // namespace murmurline::kernels

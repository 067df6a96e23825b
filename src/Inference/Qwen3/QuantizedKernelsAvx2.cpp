// 256-bit kernels: AVX2 with FMA, and the same with the VEX-encoded VNNI dot product.

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "Inference/Qwen3/QuantizedKernelPaths.h"

namespace murmurline::kernels {

namespace {

// Activation rows per block: a block of the widest rows (3072 int8 values) stays in L2 while
// the weight rows of a chunk pass over it.
constexpr std::size_t tokenBlock = 64;

#define MURMURLINE_DEFINE_256_PATH(NAME, TARGET, DOT)                                          \
    __attribute__((target(TARGET), always_inline)) inline __m256i dot##NAME(                    \
        __m256i wl, __m256i wh, __m256i xe, __m256i xo) {                                        \
        DOT                                                                                       \
    }                                                                                             \
                                                                                                  \
    __attribute__((target(TARGET), always_inline)) inline float sum##NAME(__m256 v) {           \
        const __m128 q = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));   \
        const __m128 h = _mm_add_ps(q, _mm_movehl_ps(q, q));                                    \
        return _mm_cvtss_f32(_mm_add_ss(h, _mm_movehdup_ps(h)));                                \
    }                                                                                             \
                                                                                                  \
    __attribute__((target(TARGET), always_inline)) inline float biasDot##NAME(                  \
        const float* b, const float* s, std::size_t n) {                                         \
        __m256 acc = _mm256_setzero_ps();                                                         \
        std::size_t i = 0;                                                                        \
        for (; i + 8 <= n; i += 8)                                                                \
            acc = _mm256_fmadd_ps(_mm256_loadu_ps(b + i), _mm256_loadu_ps(s + i), acc);         \
        float total = sum##NAME(acc);                                                             \
        for (; i < n; ++i) total += b[i] * s[i];                                                  \
        return total;                                                                             \
    }                                                                                             \
                                                                                                  \
    template <int R, int T>                                                                       \
    __attribute__((target(TARGET))) void tile##NAME(                                              \
        const QuantizedMatrix& w, const QuantizedActivations& x, const float* scales,            \
        const float* biases, std::size_t r0, std::size_t m0, float* y, std::size_t ldy) {        \
        const std::size_t chunks = w.cols / 128;                                                  \
        const std::size_t groupCount = w.groups();                                                \
        const __m256i mask = _mm256_set1_epi8(0x0f);                                              \
        __m256 acc[R][T];                                                                         \
        for (int r = 0; r < R; ++r)                                                               \
            for (int t = 0; t < T; ++t) acc[r][t] = _mm256_setzero_ps();                          \
        const std::uint8_t* rows[R];                                                              \
        for (int r = 0; r < R; ++r) rows[r] = w.row(r0 + r);                                     \
        for (std::size_t c = 0; c < chunks; ++c) {                                                \
            for (std::size_t h = 0; h < 2; ++h) {                                                 \
                const std::size_t g = (c * 128 + h * 64) / w.groupSize;                          \
                __m256i wl[R], wh[R];                                                             \
                __m256 sv[R];                                                                     \
                for (int r = 0; r < R; ++r) {                                                     \
                    const __m256i v = _mm256_loadu_si256(                                         \
                        reinterpret_cast<const __m256i*>(rows[r] + c * 64 + h * 32));            \
                    wl[r] = _mm256_and_si256(v, mask);                                            \
                    wh[r] = _mm256_and_si256(_mm256_srli_epi16(v, 4), mask);                     \
                    sv[r] = _mm256_set1_ps(scales[r * groupCount + g]);                          \
                }                                                                                 \
                for (int t = 0; t < T; ++t) {                                                     \
                    const std::int8_t* xv = x.values(m0 + t) + c * 128 + h * 32;                 \
                    const __m256i xe = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xv)); \
                    const __m256i xo =                                                            \
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xv + 64));           \
                    const __m256 xl = _mm256_loadu_ps(x.laneScales(m0 + t) + c * 16 + h * 8);    \
                    for (int r = 0; r < R; ++r) {                                                 \
                        const __m256i d = dot##NAME(wl[r], wh[r], xe, xo);                       \
                        acc[r][t] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(d),                       \
                                                    _mm256_mul_ps(sv[r], xl), acc[r][t]);        \
                    }                                                                             \
                }                                                                                 \
            }                                                                                     \
        }                                                                                         \
        for (int r = 0; r < R; ++r)                                                               \
            for (int t = 0; t < T; ++t)                                                           \
                y[(m0 + t) * ldy + r0 + r] =                                                      \
                    sum##NAME(acc[r][t]) +                                                        \
                    biasDot##NAME(biases + r * groupCount, x.sums(m0 + t), groupCount);          \
    }                                                                                             \
                                                                                                  \
    void run##NAME(const QuantizedMatrix& w, const QuantizedActivations& x,                      \
                   std::size_t rowBegin, std::size_t rowEnd, float* y, std::size_t ldy) {        \
        constexpr int R = 2;                                                                      \
        constexpr int T = 2;                                                                      \
        const std::size_t groupCount = w.groups();                                                \
        thread_local std::vector<float> scales, biases;                                           \
        scales.resize((rowEnd - rowBegin) * groupCount);                                          \
        biases.resize(scales.size());                                                             \
        for (std::size_t r = rowBegin; r < rowEnd; ++r)                                           \
            w.rowParameters(r, scales.data() + (r - rowBegin) * groupCount,                      \
                            biases.data() + (r - rowBegin) * groupCount);                        \
        for (std::size_t block = 0; block < x.count(); block += tokenBlock) {                     \
            const std::size_t blockEnd = std::min(x.count(), block + tokenBlock);                 \
            for (std::size_t r = rowBegin; r < rowEnd;) {                                         \
                const float* s = scales.data() + (r - rowBegin) * groupCount;                     \
                const float* b = biases.data() + (r - rowBegin) * groupCount;                     \
                if (rowEnd - r >= R) {                                                            \
                    std::size_t m = block;                                                        \
                    for (; m + T <= blockEnd; m += T) tile##NAME<R, T>(w, x, s, b, r, m, y, ldy); \
                    for (; m < blockEnd; ++m) tile##NAME<R, 1>(w, x, s, b, r, m, y, ldy);         \
                    r += R;                                                                       \
                } else {                                                                          \
                    std::size_t m = block;                                                        \
                    for (; m + T <= blockEnd; m += T) tile##NAME<1, T>(w, x, s, b, r, m, y, ldy); \
                    for (; m < blockEnd; ++m) tile##NAME<1, 1>(w, x, s, b, r, m, y, ldy);         \
                    r += 1;                                                                       \
                }                                                                                 \
            }                                                                                     \
        }                                                                                         \
    }

MURMURLINE_DEFINE_256_PATH(Avx2, "avx2,fma",
                           const __m256i p = _mm256_add_epi16(_mm256_maddubs_epi16(wl, xe),
                                                              _mm256_maddubs_epi16(wh, xo));
                           return _mm256_madd_epi16(p, _mm256_set1_epi16(1));)

MURMURLINE_DEFINE_256_PATH(AvxVnni, "avx2,fma,avxvnni",
                           const __m256i d =
                               _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), wl, xe);
                           return _mm256_dpbusd_avx_epi32(d, wh, xo);)

#undef MURMURLINE_DEFINE_256_PATH

}  // namespace

void matmulAvx2(const QuantizedMatrix& w, const QuantizedActivations& x, std::size_t rowBegin,
                std::size_t rowEnd, float* y, std::size_t ldy) {
    runAvx2(w, x, rowBegin, rowEnd, y, ldy);
}

void matmulAvxVnni(const QuantizedMatrix& w, const QuantizedActivations& x,
                   std::size_t rowBegin, std::size_t rowEnd, float* y, std::size_t ldy) {
    runAvxVnni(w, x, rowBegin, rowEnd, y, ldy);
}

}  // namespace murmurline::kernels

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
    __attribute__((target(TARGET), always_inline)) inline __m256 widen##NAME(                   \
        const std::uint16_t* bits) {                                                              \
        const __m128i half = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bits));             \
        return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(half), 16));          \
    }                                                                                             \
                                                                                                  \
    /* Decode: one activation row, bf16 parameters read in place, groups of 64 (one 32-byte  \
       load each); see the 512-bit kernel. */                                                     \
    template <int R>                                                                              \
    __attribute__((target(TARGET))) void gemvTile##NAME(const QuantizedMatrix& w,                \
                                                        const QuantizedActivations& x,           \
                                                        std::size_t r0, float* y) {              \
        const std::size_t groupCount = w.groups();                                                \
        const auto* scaleBits = static_cast<const std::uint16_t*>(w.scales);                     \
        const auto* biasBits = static_cast<const std::uint16_t*>(w.biases);                      \
        const __m256i mask = _mm256_set1_epi8(0x0f);                                              \
        const std::int8_t* xv = x.values(0);                                                      \
        const std::uint8_t* rows[R];                                                              \
        __m256 acc[R];                                                                            \
        for (int r = 0; r < R; ++r) {                                                             \
            rows[r] = w.row(r0 + r);                                                              \
            acc[r] = _mm256_setzero_ps();                                                         \
        }                                                                                         \
        const std::size_t ahead = 2 * R * (w.cols / 2);                                           \
        for (std::size_t g0 = 0; g0 < groupCount; g0 += 8) {                                      \
            const __m256 activationScales = _mm256_loadu_ps(x.scales(0) + g0);                   \
            const __m256 activationSums = _mm256_loadu_ps(x.sums(0) + g0);                       \
            __m256 factors[R];                                                                    \
            for (int r = 0; r < R; ++r) {                                                         \
                const std::size_t at = (r0 + r) * groupCount + g0;                                \
                factors[r] = _mm256_mul_ps(widen##NAME(scaleBits + at), activationScales);       \
                acc[r] = _mm256_fmadd_ps(widen##NAME(biasBits + at), activationSums, acc[r]);    \
            }                                                                                     \
            for (int g = 0; g < 8; ++g) {                                                         \
                /* Group g0 + g: 64 values, half of a 128-value chunk of the activations. */     \
                const std::size_t value = (g0 + g) * 64;                                          \
                const std::int8_t* xc = xv + value / 128 * 128 + (value % 128) / 2;              \
                const __m256i xe = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xc));     \
                const __m256i xo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xc + 64)); \
                const __m256i pick = _mm256_set1_epi32(g);                                        \
                for (int r = 0; r < R; ++r) {                                                     \
                    const std::uint8_t* at = rows[r] + value / 2;                                 \
                    _mm_prefetch(reinterpret_cast<const char*>(at + ahead), _MM_HINT_T0);        \
                    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));  \
                    const __m256i d = dot##NAME(_mm256_and_si256(v, mask),                       \
                                                _mm256_and_si256(_mm256_srli_epi16(v, 4), mask), \
                                                xe, xo);                                          \
                    acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(d),                              \
                                             _mm256_permutevar8x32_ps(factors[r], pick), acc[r]); \
                }                                                                                 \
            }                                                                                     \
        }                                                                                         \
        for (int r = 0; r < R; ++r) y[r0 + r] = sum##NAME(acc[r]);                               \
    }                                                                                             \
                                                                                                  \
    void gemv##NAME##Path(const QuantizedMatrix& w, const QuantizedActivations& x,               \
                    std::size_t rowBegin, std::size_t rowEnd, float* y) {                        \
        std::size_t r = rowBegin;                                                                 \
        for (; r + 4 <= rowEnd; r += 4) gemvTile##NAME<4>(w, x, r, y);                           \
        for (; r < rowEnd; ++r) gemvTile##NAME<1>(w, x, r, y);                                   \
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

bool gemv256Supports(const QuantizedMatrix& w) noexcept {
    return w.groupSize == 64 && w.cols % 512 == 0 && w.parameterType == TensorType::bf16;
}

void gemvAvx2(const QuantizedMatrix& w, const QuantizedActivations& x, std::size_t rowBegin,
              std::size_t rowEnd, float* y) {
    gemvAvx2Path(w, x, rowBegin, rowEnd, y);
}

void gemvAvxVnni(const QuantizedMatrix& w, const QuantizedActivations& x, std::size_t rowBegin,
                 std::size_t rowEnd, float* y) {
    gemvAvxVnniPath(w, x, rowBegin, rowEnd, y);
}

void matmulAvx2(const QuantizedMatrix& w, const QuantizedActivations& x, std::size_t rowBegin,
                std::size_t rowEnd, float* y, std::size_t ldy) {
    runAvx2(w, x, rowBegin, rowEnd, y, ldy);
}

void matmulAvxVnni(const QuantizedMatrix& w, const QuantizedActivations& x,
                   std::size_t rowBegin, std::size_t rowEnd, float* y, std::size_t ldy) {
    runAvxVnni(w, x, rowBegin, rowEnd, y, ldy);
}

}  // namespace murmurline::kernels

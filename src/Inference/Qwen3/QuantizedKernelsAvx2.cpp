// 256-bit kernels: AVX2 with FMA, and the same with the VEX-encoded VNNI dot product. Without
// VNNI a dot product takes vpmaddubsw and vpmaddwd; the 4-bit weights are 0..15, so a byte
// pair's product sum, at most 2·15·128, cannot saturate the int16 of vpmaddubsw, and both
// forms give the same integers.

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Inference/Core/SimdLanes256.h"
#include "Inference/Qwen3/QuantizedKernelPaths.h"

namespace murmurline::kernels {

namespace avx2 {
namespace {

#define MURMURLINE_KERNEL_TARGET __attribute__((target("avx2,fma")))

MURMURLINE_KERNEL_TARGET inline __m256i dot(__m256i wl, __m256i wh, __m256i xe, __m256i xo) {
    const __m256i pairs = _mm256_add_epi16(_mm256_maddubs_epi16(wl, xe), _mm256_maddubs_epi16(wh, xo));
    return _mm256_madd_epi16(pairs, _mm256_set1_epi16(1));
}

#include "Inference/Qwen3/QuantizedKernels256.inc.h"

#undef MURMURLINE_KERNEL_TARGET

}  // namespace
}  // namespace avx2

namespace avxvnni {
namespace {

#define MURMURLINE_KERNEL_TARGET __attribute__((target("avx2,fma,avxvnni")))

MURMURLINE_KERNEL_TARGET inline __m256i dot(__m256i wl, __m256i wh, __m256i xe, __m256i xo) {
    return _mm256_dpbusd_avx_epi32(_mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), wl, xe), wh, xo);
}

#include "Inference/Qwen3/QuantizedKernels256.inc.h"

#undef MURMURLINE_KERNEL_TARGET

}  // namespace
}  // namespace avxvnni

namespace {

// Three weight rows by two activation rows: the most the sixteen registers hold, the four
// activation vectors, a row's two nibble vectors, six integer sums and three accumulators.
// Each loaded weight vector serves two tokens, each activation vector three rows.
constexpr int tileRows = 3;

}  // namespace

bool gemv256Supports(const QuantizedMatrix& w) noexcept {
    return w.groupSize == 64 && w.cols % 512 == 0 && w.parameterType == TensorType::bf16;
}

void gemvAvx2(const QuantizedMatrix& w, const QuantizedActivations& x, std::size_t rowBegin, std::size_t rowEnd,
              float* y) {
    avx2::gemvRows(w, x, rowBegin, rowEnd, y);
}

void gemvAvxVnni(const QuantizedMatrix& w, const QuantizedActivations& x, std::size_t rowBegin, std::size_t rowEnd,
                 float* y) {
    avxvnni::gemvRows(w, x, rowBegin, rowEnd, y);
}

void matmulAvx2(const QuantizedMatrix& w, const QuantizedActivations& x, std::size_t rowBegin, std::size_t rowEnd,
                float* y, std::size_t ldy) {
    if (w.groupSize == 64)
        avx2::matmulTiles<tileRows, true>(w, x, rowBegin, rowEnd, y, ldy);
    else
        avx2::matmulTiles<tileRows, false>(w, x, rowBegin, rowEnd, y, ldy);
}

void matmulAvxVnni(const QuantizedMatrix& w, const QuantizedActivations& x, std::size_t rowBegin,
                   std::size_t rowEnd, float* y, std::size_t ldy) {
    if (w.groupSize == 64)
        avxvnni::matmulTiles<tileRows, true>(w, x, rowBegin, rowEnd, y, ldy);
    else
        avxvnni::matmulTiles<tileRows, false>(w, x, rowBegin, rowEnd, y, ldy);
}

}  // namespace murmurline::kernels

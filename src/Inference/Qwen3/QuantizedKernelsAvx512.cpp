// 512-bit kernels: one 64-byte load holds 128 packed weights. Processors with AVX-512 VNNI
// take each dot product in two vpdpbusd; those with only AVX-512 BW (Skylake-SP and -X) in
// vpmaddubsw and vpmaddwd. The 4-bit weights
// are 0..15, so a byte pair's product sum, at most 2·15·128, cannot saturate the int16 of
// vpmaddubsw, and both forms give the same integers.

#include <immintrin.h>

// GCC 12 reports the deliberately undefined upper halves inside its own reduction intrinsics.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "Inference/Core/SimdLanes512.h"
#include "Inference/Qwen3/QuantizedKernelPaths.h"

namespace murmurline::kernels {

namespace vnni {
namespace {

#define MURMURLINE_KERNEL_TARGET __attribute__((target("avx512f,avx512bw,avx512vnni,avx512dq,avx512vl,fma,avx2")))

MURMURLINE_KERNEL_TARGET inline __m512i dot(__m512i wl, __m512i wh, __m512i xe, __m512i xo) {
    return _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), wl, xe), wh, xo);
}

#include "Inference/Qwen3/QuantizedKernels512.inc.h"

#undef MURMURLINE_KERNEL_TARGET

}  // namespace
}  // namespace vnni

namespace bw {
namespace {

// Only what every AVX-512 BW processor has, and what the cap to that class leaves.
#define MURMURLINE_KERNEL_TARGET __attribute__((target("avx512f,avx512bw,fma,avx2")))

MURMURLINE_KERNEL_TARGET inline __m512i dot(__m512i wl, __m512i wh, __m512i xe, __m512i xo) {
    const __m512i pairs = _mm512_add_epi16(_mm512_maddubs_epi16(wl, xe), _mm512_maddubs_epi16(wh, xo));
    return _mm512_madd_epi16(pairs, _mm512_set1_epi16(1));
}

#include "Inference/Qwen3/QuantizedKernels512.inc.h"

#undef MURMURLINE_KERNEL_TARGET

}  // namespace
}  // namespace bw

bool gemv512Supports(const QuantizedMatrix& w) noexcept {
    return w.groupSize == 64 && w.cols % 1024 == 0 && w.parameterType == TensorType::bf16;
}

void gemvAvx512Vnni(const QuantizedMatrix& w, const QuantizedActivations& x, std::size_t rowBegin,
                    std::size_t rowEnd, float* y) {
    vnni::gemvRows(w, x, rowBegin, rowEnd, y);
}

void gemvAvx512Bw(const QuantizedMatrix& w, const QuantizedActivations& x, std::size_t rowBegin, std::size_t rowEnd,
                  float* y) {
    bw::gemvRows(w, x, rowBegin, rowEnd, y);
}

void matmulAvx512Vnni(const QuantizedMatrix& w, const QuantizedActivations& x, std::size_t rowBegin,
                      std::size_t rowEnd, float* y, std::size_t ldy) {
    if (w.groupSize == 64)
        vnni::matmulTiles<true>(w, x, rowBegin, rowEnd, y, ldy);
    else
        vnni::matmulTiles<false>(w, x, rowBegin, rowEnd, y, ldy);
}

void matmulAvx512Bw(const QuantizedMatrix& w, const QuantizedActivations& x, std::size_t rowBegin,
                    std::size_t rowEnd, float* y, std::size_t ldy) {
    if (w.groupSize == 64)
        bw::matmulTiles<true>(w, x, rowBegin, rowEnd, y, ldy);
    else
        bw::matmulTiles<false>(w, x, rowBegin, rowEnd, y, ldy);
}

}  // namespace murmurline::kernels

#include "Inference/Parakeet/ParakeetInt8Kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Inference/Core/CpuFeatures.h"

namespace murmurline::ParakeetInt8Kernels {

namespace {

constexpr int tileBytes = rowBlock * inputGroup;

// Finishes one row's raw integer sums for output channels [n0, n0 + count).
inline void store(const std::int32_t* raw, float xScale, const Weights& w, const float* bias, float* y, int n0, int count) {
    for (int j = 0; j < count; ++j) {
        const int n = n0 + j;
        const std::int32_t corrected = raw[j] - 128 * w.sums[n];
        y[n] = xScale * w.scales[n] * static_cast<float>(corrected) + (bias ? bias[n] : 0.0f);
    }
}

void multiplyScalar(const std::uint8_t* q, const float* xScales, int rows, const Weights& w, const float* bias,
                    float* y, std::size_t ldy, int nBegin, int nEnd) {
    const int groups = paddedInputs(w.in) / inputGroup;
    const int inPadded = groups * inputGroup;
    std::int32_t raw[rowBlock];
    for (int r = 0; r < rows; ++r) {
        const std::uint8_t* x = q + static_cast<std::size_t>(r) * inPadded;
        for (int n0 = nBegin; n0 < nEnd; n0 += rowBlock) {
            std::fill(raw, raw + rowBlock, 0);
            const std::int8_t* tile = w.packed + static_cast<std::size_t>(n0 / rowBlock) * groups * tileBytes;
            for (int g = 0; g < groups; ++g, tile += tileBytes)
                for (int i = 0; i < rowBlock; ++i)
                    for (int j = 0; j < inputGroup; ++j)
                        raw[i] += static_cast<std::int32_t>(x[g * inputGroup + j]) * tile[i * inputGroup + j];
            store(raw, xScales[r], w, bias, y + r * ldy, n0, std::min(rowBlock, nEnd - n0));
        }
    }
}

// Plain AVX2 has no byte dot product without saturation, so the weights are widened to 16
// bits and multiplied in pairs; each 32-bit lane then holds half of one output's sum.
__attribute__((target("avx2,fma"))) void multiplyAvx2(const std::uint8_t* q, const float* xScales, int rows,
                                                       const Weights& w, const float* bias, float* y,
                                                       std::size_t ldy, int nBegin, int nEnd) {
    const int groups = paddedInputs(w.in) / inputGroup;
    const int inPadded = groups * inputGroup;
    alignas(32) std::int32_t lanes[4][8];
    std::int32_t raw[rowBlock];
    for (int r = 0; r < rows; ++r) {
        const std::uint8_t* x = q + static_cast<std::size_t>(r) * inPadded;
        for (int n0 = nBegin; n0 < nEnd; n0 += rowBlock) {
            __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                              _mm256_setzero_si256()};
            const std::int8_t* tile = w.packed + static_cast<std::size_t>(n0 / rowBlock) * groups * tileBytes;
            for (int g = 0; g < groups; ++g, tile += tileBytes) {
                std::uint32_t four;
                std::memcpy(&four, x + g * inputGroup, 4);
                const __m128i bytes = _mm_set1_epi32(static_cast<int>(four));
                const __m256i a = _mm256_cvtepu8_epi16(bytes);
#pragma GCC unroll 4
                for (int part = 0; part < 4; ++part) {
                    const __m128i wb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tile + part * 16));
                    acc[part] = _mm256_add_epi32(acc[part], _mm256_madd_epi16(a, _mm256_cvtepi8_epi16(wb)));
                }
            }
            for (int part = 0; part < 4; ++part) _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[part]), acc[part]);
            for (int part = 0; part < 4; ++part)
                for (int i = 0; i < 4; ++i) raw[part * 4 + i] = lanes[part][2 * i] + lanes[part][2 * i + 1];
            store(raw, xScales[r], w, bias, y + r * ldy, n0, std::min(rowBlock, nEnd - n0));
        }
    }
}

// Six activation rows by two row blocks per step: twelve accumulators, two weight tiles and
// one broadcast stay in registers.
template <int Rows, int Blocks>
__attribute__((target("avx512f,avx512bw,avx512vnni"))) inline void vnniTile(
    const std::uint8_t* x, std::size_t ldx, const std::int8_t* tiles, std::size_t blockStride, int groups,
    std::int32_t (*raw)[Blocks * rowBlock]) {
    // Every loop over rows and blocks is unrolled so that the accumulators live in registers.
    __m512i acc[Rows][Blocks];
#pragma GCC unroll 8
    for (int m = 0; m < Rows; ++m)
#pragma GCC unroll 4
        for (int b = 0; b < Blocks; ++b) acc[m][b] = _mm512_setzero_si512();
    const std::int8_t* tile = tiles;
    for (int g = 0; g < groups; ++g, tile += tileBytes) {
        __m512i wt[Blocks];
#pragma GCC unroll 4
        for (int b = 0; b < Blocks; ++b) wt[b] = _mm512_loadu_si512(tile + b * blockStride);
#pragma GCC unroll 8
        for (int m = 0; m < Rows; ++m) {
            std::int32_t four;
            std::memcpy(&four, x + m * ldx + g * inputGroup, 4);
            const __m512i a = _mm512_set1_epi32(four);
#pragma GCC unroll 4
            for (int b = 0; b < Blocks; ++b) acc[m][b] = _mm512_dpbusd_epi32(acc[m][b], a, wt[b]);
        }
    }
#pragma GCC unroll 8
    for (int m = 0; m < Rows; ++m)
#pragma GCC unroll 4
        for (int b = 0; b < Blocks; ++b) _mm512_storeu_si512(raw[m] + b * rowBlock, acc[m][b]);
}

template <int Rows, int Blocks>
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void vnniRows(
    const std::uint8_t* q, const float* xScales, const Weights& w, const float* bias, float* y, std::size_t ldy,
    int n0, int nEnd, int groups) {
    const std::size_t inPadded = static_cast<std::size_t>(groups) * inputGroup;
    const std::size_t blockStride = static_cast<std::size_t>(groups) * tileBytes;
    std::int32_t raw[Rows][Blocks * rowBlock];
    vnniTile<Rows, Blocks>(q, inPadded, w.packed + static_cast<std::size_t>(n0 / rowBlock) * blockStride, blockStride,
                           groups, raw);
    const int count = std::min(Blocks * rowBlock, nEnd - n0);
    for (int m = 0; m < Rows; ++m) store(raw[m], xScales[m], w, bias, y + m * ldy, n0, count);
}

template <int Blocks>
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void vnniColumn(
    const std::uint8_t* q, const float* xScales, int rows, const Weights& w, const float* bias, float* y,
    std::size_t ldy, int n0, int nEnd, int groups) {
    const std::size_t inPadded = static_cast<std::size_t>(groups) * inputGroup;
    int r = 0;
    for (; r + 6 <= rows; r += 6)
        vnniRows<6, Blocks>(q + r * inPadded, xScales + r, w, bias, y + r * ldy, ldy, n0, nEnd, groups);
    switch (rows - r) {
    case 5: vnniRows<5, Blocks>(q + r * inPadded, xScales + r, w, bias, y + r * ldy, ldy, n0, nEnd, groups); break;
    case 4: vnniRows<4, Blocks>(q + r * inPadded, xScales + r, w, bias, y + r * ldy, ldy, n0, nEnd, groups); break;
    case 3: vnniRows<3, Blocks>(q + r * inPadded, xScales + r, w, bias, y + r * ldy, ldy, n0, nEnd, groups); break;
    case 2: vnniRows<2, Blocks>(q + r * inPadded, xScales + r, w, bias, y + r * ldy, ldy, n0, nEnd, groups); break;
    case 1: vnniRows<1, Blocks>(q + r * inPadded, xScales + r, w, bias, y + r * ldy, ldy, n0, nEnd, groups); break;
    default: break;
    }
}

__attribute__((target("avx512f,avx512bw,avx512vnni"))) void multiplyVnni(
    const std::uint8_t* q, const float* xScales, int rows, const Weights& w, const float* bias, float* y,
    std::size_t ldy, int nBegin, int nEnd) {
    const int groups = paddedInputs(w.in) / inputGroup;
    int n0 = nBegin;
    for (; n0 + 2 * rowBlock <= nEnd; n0 += 2 * rowBlock) vnniColumn<2>(q, xScales, rows, w, bias, y, ldy, n0, nEnd, groups);
    for (; n0 < nEnd; n0 += rowBlock) vnniColumn<1>(q, xScales, rows, w, bias, y, ldy, n0, nEnd, groups);
}

}  // namespace

bool supports(Kernel kernel) {
    switch (kernel) {
    case Kernel::scalar: return true;
    case Kernel::avx2: return CpuFeatures::detected().avx2 && CpuFeatures::detected().fma;
    case Kernel::avx512vnni:
        return CpuFeatures::detected().avx512f && CpuFeatures::detected().avx512bw && CpuFeatures::detected().avx512vnni;
    }
    return false;
}

Kernel bestKernel() {
    static const Kernel best = supports(Kernel::avx512vnni) ? Kernel::avx512vnni
                               : supports(Kernel::avx2)     ? Kernel::avx2
                                                            : Kernel::scalar;
    return best;
}

const char* name(Kernel kernel) {
    switch (kernel) {
    case Kernel::scalar: return "scalar";
    case Kernel::avx2: return "avx2";
    case Kernel::avx512vnni: return "avx512-vnni";
    }
    return "unknown";
}

void quantizeWeights(const float* w, int out, int in, std::int8_t* packed, float* scales, std::int32_t* sums) {
    const int outPadded = paddedRows(out), groups = paddedInputs(in) / inputGroup;
    std::memset(packed, 0, static_cast<std::size_t>(outPadded) * groups * inputGroup);
    std::fill(sums, sums + outPadded, 0);
    for (int n = 0; n < out; ++n) {
        const float* row = w + static_cast<std::size_t>(n) * in;
        float largest = 0.0f;
        for (int k = 0; k < in; ++k) largest = std::max(largest, std::fabs(row[k]));
        const float scale = largest > 0.0f ? largest / 127.0f : 1.0f;
        scales[n] = scale;
        std::int8_t* tiles = packed + static_cast<std::size_t>(n / rowBlock) * groups * tileBytes;
        for (int k = 0; k < in; ++k) {
            const int value = static_cast<int>(std::lrintf(row[k] / scale));
            const auto clamped = static_cast<std::int8_t>(std::clamp(value, -127, 127));
            tiles[static_cast<std::size_t>(k / inputGroup) * tileBytes + (n % rowBlock) * inputGroup + k % inputGroup] = clamped;
            sums[n] += clamped;
        }
    }
}

void quantizeActivations(const float* x, int rows, int in, std::size_t ldx, std::uint8_t* q, float* scales) {
    const int inPadded = paddedInputs(in);
    for (int r = 0; r < rows; ++r) {
        const float* row = x + r * ldx;
        float largest = 0.0f;
        for (int k = 0; k < in; ++k) largest = std::max(largest, std::fabs(row[k]));
        const float scale = largest > 0.0f ? largest / 127.0f : 1.0f;
        const float inverse = 1.0f / scale;
        scales[r] = scale;
        std::uint8_t* out = q + static_cast<std::size_t>(r) * inPadded;
        for (int k = 0; k < in; ++k) {
            const int value = std::clamp(static_cast<int>(std::lrintf(row[k] * inverse)), -127, 127);
            out[k] = static_cast<std::uint8_t>(value + 128);
        }
        std::fill(out + in, out + inPadded, static_cast<std::uint8_t>(128));
    }
}

void multiply(Kernel kernel, const std::uint8_t* q, const float* xScales, int rows, const Weights& w,
              const float* bias, float* y, std::size_t ldy, int nBegin, int nEnd) {
    if (rows <= 0 || nBegin >= nEnd) return;
    switch (kernel) {
    case Kernel::avx512vnni: multiplyVnni(q, xScales, rows, w, bias, y, ldy, nBegin, nEnd); return;
    case Kernel::avx2: multiplyAvx2(q, xScales, rows, w, bias, y, ldy, nBegin, nEnd); return;
    case Kernel::scalar: multiplyScalar(q, xScales, rows, w, bias, y, ldy, nBegin, nEnd); return;
    }
}

}  // namespace murmurline::ParakeetInt8Kernels

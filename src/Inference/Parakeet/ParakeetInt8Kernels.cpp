#include "Inference/Parakeet/ParakeetInt8Kernels.h"

#include "Inference/Parakeet/ParakeetVectorMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Inference/Core/CpuFeatures.h"

namespace murmurline::ParakeetInt8Kernels {

namespace {

constexpr int tileBytes = rowBlock * inputGroup;

// Finishes one row's raw integer sums for output channels [n0, n0 + count).
inline void store(const std::int32_t* raw, float xScale, const Weights& w, const float* bias, float* y, int n0, int count,
                  Epilogue epilogue, float scale) {
    for (int j = 0; j < count; ++j) {
        const int n = n0 + j;
        const std::int32_t corrected = raw[j] - 128 * w.sums[n];
        const float v = xScale * w.scales[n] * static_cast<float>(corrected) + (bias ? bias[n] : 0.0f);
        switch (epilogue) {
        case Epilogue::store: y[n] = v; break;
        case Epilogue::silu: y[n] = ParakeetVectorMath::silu(v); break;
        case Epilogue::accumulate: y[n] += scale * v; break;
        }
    }
}

void multiplyScalar(const std::uint8_t* q, const float* xScales, int rows, const Weights& w, const float* bias,
                    float* y, std::size_t ldy, int nBegin, int nEnd, Epilogue epilogue, float scale) {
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
            store(raw, xScales[r], w, bias, y + r * ldy, n0, std::min(rowBlock, nEnd - n0), epilogue, scale);
        }
    }
}

// Plain AVX2 has no byte dot product without saturation, so the weights are widened to 16
// bits and multiplied in pairs; each 32-bit lane then holds half of one output's sum.
__attribute__((target("avx2,fma"))) void multiplyAvx2(const std::uint8_t* q, const float* xScales, int rows,
                                                       const Weights& w, const float* bias, float* y,
                                                       std::size_t ldy, int nBegin, int nEnd, Epilogue epilogue,
                                                       float scale) {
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
            store(raw, xScales[r], w, bias, y + r * ldy, n0, std::min(rowBlock, nEnd - n0), epilogue, scale);
        }
    }
}

// Six activation rows by up to four row blocks per step: twenty-four accumulators, four weight
// tiles and one broadcast stay in registers, so each weight load feeds six products and each
// broadcast four.
template <int Rows, int Blocks>
__attribute__((target("avx512f,avx512bw,avx512vnni"))) inline void vnniTile(
    const std::uint8_t* x, std::size_t ldx, const std::int8_t* tiles, std::size_t blockStride, int groups,
    __m512i (&acc)[Rows][Blocks]) {
    // Every loop over rows and blocks is unrolled so that the accumulators live in registers.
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
}

// Finishes Rows × Blocks accumulators in registers: the offset correction, both scales, the
// bias and the epilogue, sixteen channels at a time, masked at the ragged end.
template <int Rows, int Blocks>
__attribute__((target("avx512f,avx512bw,avx512vnni"))) inline void vnniFinish(
    __m512i (&acc)[Rows][Blocks], const float* xScales, const Weights& w, const float* bias, float* y,
    std::size_t ldy, int n0, int nEnd, Epilogue epilogue, float scale) {
    using namespace ParakeetVectorMath;
#pragma GCC unroll 4
    for (int b = 0; b < Blocks; ++b) {
        const int n = n0 + b * rowBlock;
        const __mmask16 mask = firstLanes(nEnd - n);
        if (!mask) break;
        const __m512i offset = _mm512_slli_epi32(_mm512_loadu_si512(w.sums + n), 7);
        const __m512 wScale = _mm512_maskz_loadu_ps(mask, w.scales + n);
        const __m512 b0 = bias ? _mm512_maskz_loadu_ps(mask, bias + n) : _mm512_setzero_ps();
#pragma GCC unroll 8
        for (int m = 0; m < Rows; ++m) {
            const __m512 raw = _mm512_cvtepi32_ps(_mm512_sub_epi32(acc[m][b], offset));
            __m512 v = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_set1_ps(xScales[m]), wScale), raw, b0);
            float* out = y + m * ldy + n;
            switch (epilogue) {
            case Epilogue::store: break;
            case Epilogue::silu: v = silu512(v); break;
            case Epilogue::accumulate:
                v = _mm512_fmadd_ps(_mm512_set1_ps(scale), v, _mm512_maskz_loadu_ps(mask, out));
                break;
            }
            _mm512_mask_storeu_ps(out, mask, v);
        }
    }
}

template <int Rows, int Blocks>
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void vnniRows(
    const std::uint8_t* q, const float* xScales, const Weights& w, const float* bias, float* y, std::size_t ldy,
    int n0, int nEnd, int groups, Epilogue epilogue, float scale) {
    const std::size_t inPadded = static_cast<std::size_t>(groups) * inputGroup;
    const std::size_t blockStride = static_cast<std::size_t>(groups) * tileBytes;
    __m512i acc[Rows][Blocks];
    vnniTile<Rows, Blocks>(q, inPadded, w.packed + static_cast<std::size_t>(n0 / rowBlock) * blockStride, blockStride,
                           groups, acc);
    vnniFinish<Rows, Blocks>(acc, xScales, w, bias, y, ldy, n0, nEnd, epilogue, scale);
}

template <int Blocks>
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void vnniColumn(
    const std::uint8_t* q, const float* xScales, int rows, const Weights& w, const float* bias, float* y,
    std::size_t ldy, int n0, int nEnd, int groups, Epilogue epilogue, float scale) {
    const std::size_t inPadded = static_cast<std::size_t>(groups) * inputGroup;
    int r = 0;
#define MURMURLINE_VNNI_ROWS(count)                                                                              \
    vnniRows<count, Blocks>(q + r * inPadded, xScales + r, w, bias, y + r * ldy, ldy, n0, nEnd, groups, epilogue, \
                            scale)
    for (; r + 6 <= rows; r += 6) MURMURLINE_VNNI_ROWS(6);
    switch (rows - r) {
    case 5: MURMURLINE_VNNI_ROWS(5); break;
    case 4: MURMURLINE_VNNI_ROWS(4); break;
    case 3: MURMURLINE_VNNI_ROWS(3); break;
    case 2: MURMURLINE_VNNI_ROWS(2); break;
    case 1: MURMURLINE_VNNI_ROWS(1); break;
    default: break;
    }
#undef MURMURLINE_VNNI_ROWS
}

__attribute__((target("avx512f,avx512bw,avx512vnni"))) void multiplyVnni(
    const std::uint8_t* q, const float* xScales, int rows, const Weights& w, const float* bias, float* y,
    std::size_t ldy, int nBegin, int nEnd, Epilogue epilogue, float scale) {
    const int groups = paddedInputs(w.in) / inputGroup;
    int n0 = nBegin;
    for (; n0 + 4 * rowBlock <= nEnd; n0 += 4 * rowBlock)
        vnniColumn<4>(q, xScales, rows, w, bias, y, ldy, n0, nEnd, groups, epilogue, scale);
    for (; n0 + 2 * rowBlock <= nEnd; n0 += 2 * rowBlock)
        vnniColumn<2>(q, xScales, rows, w, bias, y, ldy, n0, nEnd, groups, epilogue, scale);
    for (; n0 < nEnd; n0 += rowBlock) vnniColumn<1>(q, xScales, rows, w, bias, y, ldy, n0, nEnd, groups, epilogue, scale);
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

namespace {

// The same arithmetic as the scalar loop, sixteen lanes at a time: the largest magnitude, one
// reciprocal, and round-to-nearest-even conversion, so both give identical bytes.
__attribute__((target("avx512f,avx512bw"))) void quantizeActivations512(const float* x, int rows, int in,
                                                                       std::size_t ldx, std::uint8_t* q,
                                                                       float* scales) {
    using ParakeetVectorMath::firstLanes;
    const int inPadded = paddedInputs(in);
    for (int r = 0; r < rows; ++r) {
        const float* row = x + r * ldx;
        __m512 largest = _mm512_setzero_ps();
        for (int k = 0; k < in; k += 16)
            largest = _mm512_max_ps(largest, _mm512_abs_ps(_mm512_maskz_loadu_ps(firstLanes(in - k), row + k)));
        const float top = _mm512_reduce_max_ps(largest);
        const float scale = top > 0.0f ? top / 127.0f : 1.0f;
        scales[r] = scale;
        const __m512 inverse = _mm512_set1_ps(1.0f / scale);
        std::uint8_t* out = q + static_cast<std::size_t>(r) * inPadded;
        for (int k = 0; k < inPadded; k += 16) {
            const __mmask16 mask = firstLanes(inPadded - k);
            // Padding lanes read as zero and become the offset itself.
            __m512i v = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_maskz_loadu_ps(firstLanes(in - k), row + k), inverse));
            v = _mm512_add_epi32(_mm512_min_epi32(_mm512_max_epi32(v, _mm512_set1_epi32(-127)), _mm512_set1_epi32(127)),
                                 _mm512_set1_epi32(128));
            _mm512_mask_cvtepi32_storeu_epi8(out + k, mask, v);
        }
    }
}

}  // namespace

void quantizeActivations(const float* x, int rows, int in, std::size_t ldx, std::uint8_t* q, float* scales) {
    quantizeActivations(bestKernel(), x, rows, in, ldx, q, scales);
}

void quantizeActivations(Kernel kernel, const float* x, int rows, int in, std::size_t ldx, std::uint8_t* q,
                         float* scales) {
    if (kernel == Kernel::avx512vnni) {
        quantizeActivations512(x, rows, in, ldx, q, scales);
        return;
    }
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
              const float* bias, float* y, std::size_t ldy, int nBegin, int nEnd, Epilogue epilogue, float scale) {
    if (rows <= 0 || nBegin >= nEnd) return;
    switch (kernel) {
    case Kernel::avx512vnni: multiplyVnni(q, xScales, rows, w, bias, y, ldy, nBegin, nEnd, epilogue, scale); return;
    case Kernel::avx2: multiplyAvx2(q, xScales, rows, w, bias, y, ldy, nBegin, nEnd, epilogue, scale); return;
    case Kernel::scalar: multiplyScalar(q, xScales, rows, w, bias, y, ldy, nBegin, nEnd, epilogue, scale); return;
    }
}

}  // namespace murmurline::ParakeetInt8Kernels

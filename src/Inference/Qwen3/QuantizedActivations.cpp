#include "Inference/Qwen3/QuantizedActivations.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "Inference/Core/ComputePool.h"
#include "Inference/Core/CpuFeatures.h"

// GCC 12 reports the deliberately undefined upper halves inside its own reduction intrinsics.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace murmurline {

void QuantizedActivations::resize(std::size_t count, std::size_t cols, std::size_t groupSize) {
    count_ = count;
    cols_ = cols;
    groupSize_ = groupSize;
    values_.resize(count * cols);
    scales_.resize(count * (cols / groupSize));
    sums_.resize(scales_.size());
    laneScales_.resize(count * (cols / 8));
}

void QuantizedActivations::quantize(const float* x, std::size_t count, std::size_t stride,
                                    std::size_t cols, std::size_t groupSize) {
    resize(count, cols, groupSize);
    for (std::size_t m = 0; m < count; ++m) quantizeRow(x + m * stride, m);
}

void QuantizedActivations::quantize(ComputePool& pool, const float* x, std::size_t count,
                                    std::size_t stride, std::size_t cols, std::size_t groupSize) {
    resize(count, cols, groupSize);
    pool.parallelFor(0, count, 4, [&](std::size_t a, std::size_t b) {
        for (std::size_t m = a; m < b; ++m) quantizeRow(x + m * stride, m);
    });
}

void QuantizedActivations::quantizePlain(const float* x, std::size_t count, std::size_t stride,
                                         std::size_t cols, std::size_t groupSize) {
    resize(count, cols, groupSize);
    for (std::size_t m = 0; m < count; ++m) quantizeRowPlain(x + m * stride, m);
}

void QuantizedActivations::quantizeRow(const float* row, std::size_t m) noexcept {
    static const bool wide = CpuFeatures::detected().avx512f && CpuFeatures::detected().avx512bw;
    static const bool avx2 = CpuFeatures::detected().avx2;
    if (wide && groupSize_ % 16 == 0) quantizeRowAvx512(row, m);
    else if (avx2 && groupSize_ % 16 == 0) quantizeRowAvx2(row, m);
    else quantizeRowPlain(row, m);
}

// The plain loop's arithmetic, 8 values at a time: codes of 16 consecutive values are split
// into their 8 even-indexed and 8 odd-indexed ones, which go to the two halves of the
// 128-value block.
__attribute__((target("avx2"))) void QuantizedActivations::quantizeRowAvx2(
    const float* row, std::size_t m) noexcept {
    const std::size_t cols = cols_;
    const std::size_t groupSize = groupSize_;
    const std::size_t groupCount = cols / groupSize;
    float* scales = scales_.data() + m * groupCount;
    float* sums = sums_.data() + m * groupCount;
    std::int8_t* values = values_.data() + m * cols;
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    for (std::size_t g = 0; g < groupCount; ++g) {
        __m256 top = _mm256_setzero_ps();
        for (std::size_t i = g * groupSize; i < (g + 1) * groupSize; i += 8)
            top = _mm256_max_ps(top, _mm256_and_ps(_mm256_loadu_ps(row + i), magnitude));
        __m128 q = _mm_max_ps(_mm256_castps256_ps128(top), _mm256_extractf128_ps(top, 1));
        q = _mm_max_ps(q, _mm_movehl_ps(q, q));
        scales[g] = _mm_cvtss_f32(_mm_max_ss(q, _mm_movehdup_ps(q))) / 127.0f;
    }
    // Even dwords first within each 128-bit lane, then the lanes' low bytes gathered.
    const __m256i split = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const __m256i lowBytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                              0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i gather = _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1);
    const auto store8 = [](std::int8_t* out, __m256i codes, __m256i bytes, __m256i order)
        __attribute__((target("avx2"))) {
        const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(codes, bytes), order);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
    };
    const __m256 low = _mm256_set1_ps(-127.0f), high = _mm256_set1_ps(127.0f);
    const __m256 up = _mm256_set1_ps(0.5f), down = _mm256_set1_ps(-0.5f);
    __m256i groupSum = _mm256_setzero_si256();
    for (std::size_t block = 0; block < cols; block += 128) {
        for (std::size_t pair = 0; pair < 8; ++pair) {
            const std::size_t i = block + pair * 16;
            const std::size_t g = i / groupSize;
            const float scale = scales[g];
            const __m256 inverse = _mm256_set1_ps(scale == 0.0f ? 0.0f : 1.0f / scale);
            __m256i codes[2];
            for (std::size_t half = 0; half < 2; ++half) {
                const __m256 scaled = _mm256_min_ps(
                    _mm256_max_ps(_mm256_mul_ps(_mm256_loadu_ps(row + i + 8 * half), inverse), low), high);
                const __m256 positive = _mm256_cmp_ps(scaled, _mm256_setzero_ps(), _CMP_GE_OQ);
                codes[half] = _mm256_cvttps_epi32(_mm256_add_ps(scaled, _mm256_blendv_ps(down, up, positive)));
                groupSum = _mm256_add_epi32(groupSum, codes[half]);
            }
            const __m256i a = _mm256_permutevar8x32_epi32(codes[0], split);
            const __m256i b = _mm256_permutevar8x32_epi32(codes[1], split);
            store8(values + block + pair * 8, _mm256_permute2x128_si256(a, b, 0x20), lowBytes, gather);
            store8(values + block + 64 + pair * 8, _mm256_permute2x128_si256(a, b, 0x31), lowBytes, gather);
            if ((i + 16) % groupSize == 0) {
                __m128i q = _mm_add_epi32(_mm256_castsi256_si128(groupSum), _mm256_extracti128_si256(groupSum, 1));
                q = _mm_add_epi32(q, _mm_shuffle_epi32(q, 0x4e));
                q = _mm_add_epi32(q, _mm_shuffle_epi32(q, 0xb1));
                sums[g] = float(_mm_cvtsi128_si32(q)) * scale;
                groupSum = _mm256_setzero_si256();
            }
        }
    }
    fillLaneScales(m);
}

// The plain loop's arithmetic, 16 values at a time; the codes are spread into the even/odd
// order within 128 values by permutations of 32 codes at a time.
__attribute__((target("avx512f,avx512bw"))) void QuantizedActivations::quantizeRowAvx512(
    const float* row, std::size_t m) noexcept {
    const std::size_t cols = cols_;
    const std::size_t groupSize = groupSize_;
    const std::size_t groupCount = cols / groupSize;
    float* scales = scales_.data() + m * groupCount;
    float* sums = sums_.data() + m * groupCount;
    std::int8_t* values = values_.data() + m * cols;
    for (std::size_t g = 0; g < groupCount; ++g) {
        __m512 top = _mm512_setzero_ps();
        for (std::size_t i = g * groupSize; i < (g + 1) * groupSize; i += 16)
            top = _mm512_max_ps(top, _mm512_abs_ps(_mm512_loadu_ps(row + i)));
        scales[g] = _mm512_reduce_max_ps(top) / 127.0f;
        sums[g] = 0.0f;
    }
    const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odds = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    const __m512 low = _mm512_set1_ps(-127.0f), high = _mm512_set1_ps(127.0f);
    const __m512 up = _mm512_set1_ps(0.5f), down = _mm512_set1_ps(-0.5f);
    std::int32_t groupSum = 0;
    for (std::size_t block = 0; block < cols; block += 128) {
        for (std::size_t pair = 0; pair < 4; ++pair) {
            __m512i codes[2];
            for (std::size_t half = 0; half < 2; ++half) {
                const std::size_t i = block + pair * 32 + half * 16;
                const std::size_t g = i / groupSize;
                const float scale = scales[g];
                const __m512 inverse = _mm512_set1_ps(scale == 0.0f ? 0.0f : 1.0f / scale);
                const __m512 scaled = _mm512_min_ps(
                    _mm512_max_ps(_mm512_mul_ps(_mm512_loadu_ps(row + i), inverse), low), high);
                const __mmask16 positive = _mm512_cmp_ps_mask(scaled, _mm512_setzero_ps(), _CMP_GE_OQ);
                codes[half] = _mm512_cvttps_epi32(
                    _mm512_add_ps(scaled, _mm512_mask_mov_ps(down, positive, up)));
                groupSum += _mm512_reduce_add_epi32(codes[half]);
                if ((i + 16) % groupSize == 0) {
                    sums[g] = float(groupSum) * scale;
                    groupSum = 0;
                }
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(values + block + pair * 16),
                             _mm512_cvtsepi32_epi8(_mm512_permutex2var_epi32(codes[0], evens, codes[1])));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(values + block + 64 + pair * 16),
                             _mm512_cvtsepi32_epi8(_mm512_permutex2var_epi32(codes[0], odds, codes[1])));
        }
    }
    fillLaneScales(m);
}

void QuantizedActivations::fillLaneScales(std::size_t m) noexcept {
    const float* scales = scales_.data() + m * groups();
    float* lanes = laneScales_.data() + m * (cols_ / 8);
    for (std::size_t lane = 0; lane < cols_ / 8; ++lane) lanes[lane] = scales[lane * 8 / groupSize_];
}

void QuantizedActivations::quantizeRowPlain(const float* row, std::size_t m) noexcept {
    const std::size_t cols = cols_;
    const std::size_t groupSize = groupSize_;
    const std::size_t groupCount = cols / groupSize;
    float* scales = scales_.data() + m * groupCount;
    float* sums = sums_.data() + m * groupCount;
    std::int8_t* values = values_.data() + m * cols;
    for (std::size_t g = 0; g < groupCount; ++g) {
        const float* group = row + g * groupSize;
        float largest = 0.0f;
        for (std::size_t i = 0; i < groupSize; ++i) largest = std::max(largest, std::fabs(group[i]));
        const float scale = largest / 127.0f;
        const float inverse = scale == 0.0f ? 0.0f : 1.0f / scale;
        scales[g] = scale;
        std::int32_t sum = 0;
        for (std::size_t i = g * groupSize; i < (g + 1) * groupSize; ++i) {
            // Half away from zero, as lround does, without its cost.
            const float scaled = std::clamp(row[i] * inverse, -127.0f, 127.0f);
            const auto rounded = std::int32_t(scaled + (scaled >= 0.0f ? 0.5f : -0.5f));
            const std::size_t block = i / 128 * 128;
            const std::size_t within = i % 128;
            values[block + (within % 2) * 64 + within / 2] = static_cast<std::int8_t>(rounded);
            sum += rounded;
        }
        sums[g] = float(sum) * scale;
    }
    fillLaneScales(m);
}

}  // namespace murmurline

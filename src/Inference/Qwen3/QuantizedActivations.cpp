#include "Inference/Qwen3/QuantizedActivations.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "Inference/Core/ComputePool.h"
#include "Inference/Core/InstructionSet.h"

// GCC 12 reports the deliberately undefined upper halves inside its own reduction intrinsics.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace murmurline {

namespace {

// What a group's values are multiplied by to become codes; a group of zeros has a scale of zero.
inline float inverseOf(float scale) { return scale == 0.0f ? 0.0f : 1.0f / scale; }

}  // namespace

void QuantizedActivations::resize(std::size_t count, std::size_t cols, std::size_t groupSize) {
    count_ = count;
    cols_ = cols;
    groupSize_ = groupSize;
    values_.resize(count * cols);
    scales_.resize(count * (cols / groupSize));
    sums_.resize(scales_.size());
    laneScales_.resize(count * (cols / 8));
}

void QuantizedActivations::quantize(const float* x, std::size_t count, std::size_t stride, std::size_t cols,
                                    std::size_t groupSize) {
    resize(count, cols, groupSize);
    for (std::size_t m = 0; m < count; ++m) quantizeRow(x + m * stride, m);
}

void QuantizedActivations::quantize(ComputePool& pool, const float* x, std::size_t count, std::size_t stride,
                                    std::size_t cols, std::size_t groupSize) {
    resize(count, cols, groupSize);
    pool.parallelFor(0, count, 4, [&](std::size_t a, std::size_t b) {
        for (std::size_t m = a; m < b; ++m) quantizeRow(x + m * stride, m);
    });
}

void QuantizedActivations::quantizePlain(const float* x, std::size_t count, std::size_t stride, std::size_t cols,
                                         std::size_t groupSize) {
    resize(count, cols, groupSize);
    for (std::size_t m = 0; m < count; ++m) quantizeRowPlain(x + m * stride, m);
}

void QuantizedActivations::quantizeRow(const float* row, std::size_t m) noexcept {
    static const bool wide = bestVectorBits() == 512;
    static const bool avx2 = bestVectorBits() == 256;
    if (wide && groupSize_ % 16 == 0)
        quantizeRowAvx512(row, m);
    else if (avx2 && groupSize_ % 16 == 0)
        quantizeRowAvx2(row, m);
    else
        quantizeRowPlain(row, m);
}

// The plain loop's arithmetic, 8 values at a time. The codes of 32 consecutive values are
// narrowed to bytes by packs, put back in order and split into their 16 even-indexed and 16
// odd-indexed ones, which go to the two halves of the 128-value block.
__attribute__((target("avx2"))) void QuantizedActivations::quantizeRowAvx2(const float* row,
                                                                           std::size_t m) noexcept {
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
    // Bytes from the packs come as values 0-3, 8-11, 16-19, 24-27 | 4-7, 12-15, 20-23, 28-31;
    // `order` restores 0-31, `evenOdd` puts each lane's even values before its odd ones.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i evenOdd = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8,
                                             10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    const __m256 low = _mm256_set1_ps(-127.0f), high = _mm256_set1_ps(127.0f);
    const __m256 up = _mm256_set1_ps(0.5f), down = _mm256_set1_ps(-0.5f);
    // The group of the next sixteen values, and how many of its values are left: sixteens
    // come in order, and a division per sixteen would cost more than the rest of the loop.
    std::size_t g = 0, left = groupSize;
    __m256 inverse = _mm256_set1_ps(groupCount > 0 ? inverseOf(scales[0]) : 0.0f);
    __m256i groupSum = _mm256_setzero_si256();
    for (std::size_t block = 0; block < cols; block += 128) {
        for (std::size_t quarter = 0; quarter < 4; ++quarter) {
            __m256i codes[4];
            for (std::size_t sixteen = 0; sixteen < 2; ++sixteen) {
                const std::size_t i = block + quarter * 32 + sixteen * 16;
                for (std::size_t eight = 0; eight < 2; ++eight) {
                    const __m256 scaled = _mm256_min_ps(
                        _mm256_max_ps(_mm256_mul_ps(_mm256_loadu_ps(row + i + 8 * eight), inverse), low), high);
                    const __m256 positive = _mm256_cmp_ps(scaled, _mm256_setzero_ps(), _CMP_GE_OQ);
                    __m256i& c = codes[2 * sixteen + eight];
                    c = _mm256_cvttps_epi32(_mm256_add_ps(scaled, _mm256_blendv_ps(down, up, positive)));
                    groupSum = _mm256_add_epi32(groupSum, c);
                }
                if ((left -= 16) == 0) {
                    __m128i q = _mm_add_epi32(_mm256_castsi256_si128(groupSum),
                                              _mm256_extracti128_si256(groupSum, 1));
                    q = _mm_add_epi32(q, _mm_shuffle_epi32(q, 0x4e));
                    q = _mm_add_epi32(q, _mm_shuffle_epi32(q, 0xb1));
                    sums[g] = float(_mm_cvtsi128_si32(q)) * scales[g];
                    groupSum = _mm256_setzero_si256();
                    left = groupSize;
                    if (++g < groupCount) inverse = _mm256_set1_ps(inverseOf(scales[g]));
                }
            }
            // Codes lie within ±127, so neither pack saturates.
            const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(codes[0], codes[1]),
                                                     _mm256_packs_epi32(codes[2], codes[3]));
            const __m256i split = _mm256_permute4x64_epi64(
                _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(bytes, order), evenOdd), 0xd8);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(values + block + quarter * 16),
                             _mm256_castsi256_si128(split));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(values + block + 64 + quarter * 16),
                             _mm256_extracti128_si256(split, 1));
        }
    }
    fillLaneScales(m);
}

// The plain loop's arithmetic, 16 values at a time; the codes are spread into the even/odd
// order within 128 values by permutations of 32 codes at a time.
__attribute__((target("avx512f,avx512bw"))) void QuantizedActivations::quantizeRowAvx512(const float* row,
                                                                                         std::size_t m) noexcept {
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
    // As at 256 bits: the group of the next sixteen values, and how many of its values are left.
    std::size_t g = 0, left = groupSize;
    __m512 inverse = _mm512_set1_ps(groupCount > 0 ? inverseOf(scales[0]) : 0.0f);
    __m512i groupSum = _mm512_setzero_si512();
    for (std::size_t block = 0; block < cols; block += 128) {
        for (std::size_t pair = 0; pair < 4; ++pair) {
            __m512i codes[2];
            for (std::size_t half = 0; half < 2; ++half) {
                const std::size_t i = block + pair * 32 + half * 16;
                const __m512 scaled = _mm512_min_ps(
                    _mm512_max_ps(_mm512_mul_ps(_mm512_loadu_ps(row + i), inverse), low), high);
                const __mmask16 positive = _mm512_cmp_ps_mask(scaled, _mm512_setzero_ps(), _CMP_GE_OQ);
                codes[half] = _mm512_cvttps_epi32(_mm512_add_ps(scaled, _mm512_mask_mov_ps(down, positive, up)));
                groupSum = _mm512_add_epi32(groupSum, codes[half]);
                if ((left -= 16) == 0) {
                    sums[g] = float(_mm512_reduce_add_epi32(groupSum)) * scales[g];
                    groupSum = _mm512_setzero_si512();
                    left = groupSize;
                    if (++g < groupCount) inverse = _mm512_set1_ps(inverseOf(scales[g]));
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
    const std::size_t lanesPerGroup = groupSize_ / 8;
    for (std::size_t g = 0; g < groups(); ++g) std::fill_n(lanes + g * lanesPerGroup, lanesPerGroup, scales[g]);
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
        const float inverse = inverseOf(scale);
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

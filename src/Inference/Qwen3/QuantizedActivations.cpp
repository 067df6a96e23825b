#include "Inference/Qwen3/QuantizedActivations.h"

#include "Inference/Core/ComputePool.h"

#include <algorithm>
#include <cmath>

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

void QuantizedActivations::quantizeRow(const float* row, std::size_t m) noexcept {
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
    float* lanes = laneScales_.data() + m * (cols / 8);
    for (std::size_t lane = 0; lane < cols / 8; ++lane) lanes[lane] = scales[lane * 8 / groupSize];
}

}  // namespace murmurline

#include "Inference/Qwen3/QuantizedActivations.h"

#include <algorithm>
#include <cmath>

namespace murmurline {

void QuantizedActivations::quantize(const float* x, std::size_t count, std::size_t stride,
                                    std::size_t cols, std::size_t groupSize) {
    count_ = count;
    cols_ = cols;
    groupSize_ = groupSize;
    const std::size_t groupCount = cols / groupSize;
    values_.resize(count * cols);
    scales_.resize(count * groupCount);
    sums_.resize(count * groupCount);
    laneScales_.resize(count * (cols / 8));

    for (std::size_t m = 0; m < count; ++m) {
        const float* row = x + m * stride;
        float* scales = scales_.data() + m * groupCount;
        float* sums = sums_.data() + m * groupCount;
        for (std::size_t g = 0; g < groupCount; ++g) {
            float largest = 0.0f;
            for (std::size_t i = g * groupSize; i < (g + 1) * groupSize; ++i)
                largest = std::max(largest, std::fabs(row[i]));
            scales[g] = largest / 127.0f;
            sums[g] = 0.0f;
        }
        std::int8_t* values = values_.data() + m * cols;
        for (std::size_t i = 0; i < cols; ++i) {
            const float scale = scales[i / groupSize];
            const float scaled = scale == 0.0f ? 0.0f : row[i] / scale;
            const long rounded = std::lround(std::clamp(scaled, -127.0f, 127.0f));
            const std::size_t block = i / 128 * 128;
            const std::size_t within = i % 128;
            values[block + (within % 2) * 64 + within / 2] = static_cast<std::int8_t>(rounded);
            sums[i / groupSize] += float(rounded);
        }
        for (std::size_t g = 0; g < groupCount; ++g) sums[g] *= scales[g];
        float* lanes = laneScales_.data() + m * (cols / 8);
        for (std::size_t lane = 0; lane < cols / 8; ++lane) lanes[lane] = scales[lane * 8 / groupSize];
    }
}

}  // namespace murmurline

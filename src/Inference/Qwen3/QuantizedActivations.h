#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace murmurline {

class ComputePool;

// Activation rows quantized to int8 for the integer dot products of the quantized kernels.
// Each group of `groupSize` values (the weights' group size) gets its own scale, max|x|/127,
// and the sum of its quantized values for the weights' bias term. That sum is taken from the
// quantized values rather than the exact ones so that a row computes W·x̂ for one consistent
// x̂: the codes are all positive, and mixing the two would leave their rounding uncancelled.
//
// The values are stored in the order the packed weights need them: within every 128 values,
// first the 64 even-indexed ones and then the 64 odd-indexed ones, so that the low nibbles of
// 64 weight bytes meet the first half and the high nibbles the second without shuffles.
class QuantizedActivations {
public:
    // Quantizes `count` rows of `cols` floats, row m starting at x + m·stride. `cols` must be
    // a multiple of 128 and of `groupSize`, and `groupSize` a multiple of 8.
    void quantize(const float* x, std::size_t count, std::size_t stride, std::size_t cols,
                  std::size_t groupSize);
    // The same, rows split across the pool's threads.
    void quantize(ComputePool& pool, const float* x, std::size_t count, std::size_t stride,
                  std::size_t cols, std::size_t groupSize);
    // The same without vector instructions, whatever the processor, for comparison; the
    // result is identical.
    void quantizePlain(const float* x, std::size_t count, std::size_t stride, std::size_t cols,
                       std::size_t groupSize);

    std::size_t count() const noexcept { return count_; }
    std::size_t cols() const noexcept { return cols_; }
    std::size_t groupSize() const noexcept { return groupSize_; }
    std::size_t groups() const noexcept { return cols_ / groupSize_; }

    const std::int8_t* values(std::size_t m) const noexcept { return values_.data() + m * cols_; }
    const float* scales(std::size_t m) const noexcept { return scales_.data() + m * groups(); }
    const float* sums(std::size_t m) const noexcept { return sums_.data() + m * groups(); }
    // Per 128 values, 16 floats: the scale of the group each 8 consecutive values (one int32
    // lane of a dot product over 64 packed bytes) belong to.
    const float* laneScales(std::size_t m) const noexcept {
        return laneScales_.data() + m * (cols_ / 8);
    }

private:
    void resize(std::size_t count, std::size_t cols, std::size_t groupSize);
    void quantizeRow(const float* row, std::size_t m) noexcept;
    void quantizeRowPlain(const float* row, std::size_t m) noexcept;
    void quantizeRowAvx512(const float* row, std::size_t m) noexcept;
    void quantizeRowAvx2(const float* row, std::size_t m) noexcept;
    void fillLaneScales(std::size_t m) noexcept;

    std::size_t count_ = 0;
    std::size_t cols_ = 0;
    std::size_t groupSize_ = 64;
    std::vector<std::int8_t> values_;
    std::vector<float> scales_;
    std::vector<float> sums_;
    std::vector<float> laneScales_;
};

}  // namespace murmurline

#pragma once

// A quantized matrix with random codes, scales and biases, owning its storage, for kernel
// tests and benchmarks.

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "Inference/Qwen3/QuantizedMatrix.h"

namespace murmurline::testing {

inline std::uint16_t floatToBfloat16(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return std::uint16_t((bits + 0x7fffu + ((bits >> 16) & 1u)) >> 16);
}

struct RandomQuantizedMatrix {
    std::vector<std::uint8_t> packed;
    std::vector<std::uint16_t> scales;
    std::vector<std::uint16_t> biases;
    QuantizedMatrix matrix;

    RandomQuantizedMatrix(std::size_t rows, std::size_t cols, std::size_t groupSize,
                          std::uint32_t seed, float scaleSize = 0.02f) {
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> byte(0, 255);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        packed.resize(rows * cols / 2);
        for (auto& b : packed) b = std::uint8_t(byte(random));
        scales.resize(rows * cols / groupSize);
        biases.resize(scales.size());
        for (std::size_t i = 0; i < scales.size(); ++i) {
            scales[i] = floatToBfloat16(scaleSize * (0.5f + 0.5f * (unit(random) + 1.0f) / 2));
            biases[i] = floatToBfloat16(-8.0f * scaleSize * (1.0f + 0.1f * unit(random)));
        }
        matrix = QuantizedMatrix{packed.data(), scales.data(), biases.data(),
                                 TensorType::bf16,  rows,          cols, groupSize};
    }
};

}  // namespace murmurline::testing

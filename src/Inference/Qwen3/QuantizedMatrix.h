#pragma once

#include <cstddef>
#include <cstdint>

#include "Inference/Core/HalfFloat.h"
#include "Inference/Core/TensorType.h"

namespace murmurline {

// A weight matrix in the 4-bit affine group-quantized layout of MLX checkpoints, read in place
// from the mapped file. Row r holds `cols` values packed eight to a little-endian uint32, the
// first value in the lowest four bits, so byte k of a row holds value 2k in its low nibble and
// value 2k+1 in its high nibble. Every `groupSize` consecutive values of a row share a scale s
// and a bias b, and a value q stands for s·q + b. Scales and biases are F32, F16 or BF16.
struct QuantizedMatrix {
    const std::uint8_t* packed = nullptr;  // rows × cols/2 bytes
    const void* scales = nullptr;          // rows × groups
    const void* biases = nullptr;          // rows × groups
    TensorType parameterType = TensorType::bf16;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::size_t groupSize = 64;

    std::size_t groups() const noexcept { return cols / groupSize; }
    const std::uint8_t* row(std::size_t r) const noexcept { return packed + r * (cols / 2); }
    // The scales and biases of row r as floats, `groups()` of each.
    void rowParameters(std::size_t r, float* scalesOut, float* biasesOut) const noexcept;
    // Row r dequantized into `out` (`cols` floats).
    void dequantizeRow(std::size_t r, float* out) const noexcept;
};

// The bf16 parameters of checkpoints; F16 ones go through halfToFloat.
float bfloat16ToFloat(std::uint16_t bits) noexcept;

}  // namespace murmurline

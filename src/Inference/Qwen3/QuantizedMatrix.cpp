#include "Inference/Qwen3/QuantizedMatrix.h"

#include <cstring>

namespace murmurline {

float bfloat16ToFloat(std::uint16_t bits) noexcept {
    const std::uint32_t word = std::uint32_t(bits) << 16;
    float value;
    std::memcpy(&value, &word, sizeof value);
    return value;
}

namespace {

void convert(const void* source, TensorType type, std::size_t offset, std::size_t count,
             float* out) noexcept {
    switch (type) {
        case TensorType::f32:
            std::memcpy(out, static_cast<const float*>(source) + offset, count * sizeof(float));
            return;
        case TensorType::bf16: {
            const auto* bits = static_cast<const std::uint16_t*>(source) + offset;
            for (std::size_t i = 0; i < count; ++i) out[i] = bfloat16ToFloat(bits[i]);
            return;
        }
        default: {
            const auto* bits = static_cast<const std::uint16_t*>(source) + offset;
            for (std::size_t i = 0; i < count; ++i) out[i] = halfToFloat(bits[i]);
            return;
        }
    }
}

}  // namespace

void QuantizedMatrix::rowParameters(std::size_t r, float* scalesOut,
                                    float* biasesOut) const noexcept {
    convert(scales, parameterType, r * groups(), groups(), scalesOut);
    convert(biases, parameterType, r * groups(), groups(), biasesOut);
}

void QuantizedMatrix::dequantizeRow(std::size_t r, float* out) const noexcept {
    const std::size_t groupCount = groups();
    float groupScales[1024];
    float groupBiases[1024];
    for (std::size_t first = 0; first < groupCount; first += 1024) {
        const std::size_t count = groupCount - first < 1024 ? groupCount - first : 1024;
        convert(scales, parameterType, r * groupCount + first, count, groupScales);
        convert(biases, parameterType, r * groupCount + first, count, groupBiases);
        const std::uint8_t* bytes = row(r);
        for (std::size_t g = 0; g < count; ++g) {
            const std::size_t begin = (first + g) * groupSize;
            for (std::size_t i = begin; i < begin + groupSize; i += 2) {
                const std::uint8_t byte = bytes[i / 2];
                out[i] = groupScales[g] * float(byte & 0x0f) + groupBiases[g];
                out[i + 1] = groupScales[g] * float(byte >> 4) + groupBiases[g];
            }
        }
    }
}

}  // namespace murmurline

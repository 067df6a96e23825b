#include "Inference/Qwen3/QuantizedMatrix.h"

#include <cstring>

namespace murmurline {

float bfloat16ToFloat(std::uint16_t bits) noexcept {
    const std::uint32_t word = std::uint32_t(bits) << 16;
    float value;
    std::memcpy(&value, &word, sizeof value);
    return value;
}

float halfToFloat(std::uint16_t bits) noexcept {
    const std::uint32_t sign = std::uint32_t(bits & 0x8000u) << 16;
    std::uint32_t exponent = (bits >> 10) & 0x1fu;
    std::uint32_t mantissa = bits & 0x3ffu;
    std::uint32_t word;
    if (exponent == 0x1f) {
        word = sign | 0x7f800000u | (mantissa << 13);
    } else if (exponent != 0) {
        word = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        word = sign;
    } else {
        // A subnormal half is a normal float: shift the mantissa up to its leading one.
        exponent = 113;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --exponent;
        }
        word = sign | (exponent << 23) | ((mantissa & 0x3ffu) << 13);
    }
    float value;
    std::memcpy(&value, &word, sizeof value);
    return value;
}

std::uint16_t floatToHalf(float value) noexcept {
    std::uint32_t word;
    std::memcpy(&word, &value, sizeof word);
    const std::uint32_t sign = (word >> 16) & 0x8000u;
    const std::uint32_t magnitude = word & 0x7fffffffu;
    if (magnitude >= 0x7f800000u)  // infinity or NaN, a NaN kept quiet
        return std::uint16_t(sign | 0x7c00u | (magnitude > 0x7f800000u ? 0x200u : 0u));
    if (magnitude >= 0x477ff000u) return std::uint16_t(sign | 0x7c00u);  // rounds past 65504
    if (magnitude < 0x38800000u) {
        // A subnormal half (or zero): the value in units of 2^-24, rounded to even.
        if (magnitude < 0x33000000u) return std::uint16_t(sign);
        const std::uint32_t exponent = magnitude >> 23;
        const std::uint32_t mantissa = (magnitude & 0x7fffffu) | 0x800000u;
        const std::uint32_t shift = 126 - exponent;
        std::uint32_t result = mantissa >> shift;
        const std::uint32_t rest = mantissa & ((1u << shift) - 1);
        const std::uint32_t halfway = 1u << (shift - 1);
        if (rest > halfway || (rest == halfway && (result & 1u))) ++result;
        return std::uint16_t(sign | result);
    }
    // Rebias the exponent and round the mantissa's lower 13 bits to even; a carry moves into
    // the exponent as it should.
    const std::uint32_t rebased = magnitude - 0x38000000u;
    const std::uint32_t result = (rebased + 0x0fffu + ((rebased >> 13) & 1u)) >> 13;
    return std::uint16_t(sign | result);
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

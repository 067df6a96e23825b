/*
 * Converts between 16-bit half floats and 32-bit floats, singly or over arrays. The single
 * conversions work on the bit patterns with integer arithmetic, rounding to nearest even when
 * narrowing. The array functions choose once per process between F16C kernels, eight values at a
 * time, and a plain loop; the kernels hand their last few values to the single conversions.
 */
#include "Inference/Core/HalfFloat.h"

#include <immintrin.h>

#include <cstring>

#include "Inference/Core/InstructionSet.h"

namespace murmurline {

float halfToFloat(std::uint16_t bits) noexcept {
    const std::uint32_t sign = std::uint32_t(bits & 0x8000u) << 16;
    std::uint32_t exponent = (bits >> 10) & 0x1fu;
    std::uint32_t mantissa = bits & 0x3ffu;
    std::uint32_t word;
    if (exponent == 0x1f) {
        word = sign | 0x7f800000u | (mantissa << 13);
    } else if (exponent != 0) {
        // The exponent biases are 127 and 15, hence 112: 1.0 is 0x3c00 with exponent 15, which
        // becomes 127.
        word = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        word = sign;
    } else {
        // A subnormal half is a normal float: shift the mantissa up to its leading one.
        exponent = 113;
        // Ends because the mantissa is nonzero here. For 0x0001 it shifts ten times, leaving
        // exponent 103, which is 2^-24.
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
    // 0x477ff000 is 65520, halfway between 65504 and the next step, 65536; the tie goes to even,
    // so it already becomes infinity.
    if (magnitude >= 0x477ff000u) return std::uint16_t(sign | 0x7c00u);  // rounds past 65504
    if (magnitude < 0x38800000u) {
        // A subnormal half (or zero): the value in units of 2^-24, rounded to even.
        if (magnitude < 0x33000000u) return std::uint16_t(sign);
        const std::uint32_t exponent = magnitude >> 23;
        const std::uint32_t mantissa = (magnitude & 0x7fffffu) | 0x800000u;
        // The exponent is 102 to 112 here, so the shift stays between 14 and 24, below the word's
        // width.
        const std::uint32_t shift = 126 - exponent;
        std::uint32_t result = mantissa >> shift;
        const std::uint32_t rest = mantissa & ((1u << shift) - 1);
        const std::uint32_t halfway = 1u << (shift - 1);
        // Rounding up from 0x3ff gives 0x400, which is the bit pattern of the smallest normal
        // half, so the carry needs no special case.
        if (rest > halfway || (rest == halfway && (result & 1u))) ++result;
        return std::uint16_t(sign | result);
    }
    // Rebias the exponent and round the mantissa's lower 13 bits to even; a carry moves into
    // the exponent as it should.
    const std::uint32_t rebased = magnitude - 0x38000000u;
    // Adding 0x0fff carries only when the dropped bits exceed half, 0x1000; the lowest kept bit
    // adds the missing one, so an exact tie carries only from an odd result.
    const std::uint32_t result = (rebased + 0x0fffu + ((rebased >> 13) & 1u)) >> 13;
    return std::uint16_t(sign | result);
}

namespace {

__attribute__((target("avx2,f16c"))) void halvesToFloatsF16c(const std::uint16_t* in, float* out,
                                                             std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))));
    for (; i < n; ++i) out[i] = halfToFloat(in[i]);
}

__attribute__((target("avx2,f16c"))) void floatsToHalvesF16c(const float* in, std::uint16_t* out,
                                                             std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT));
    // The kernel names its rounding mode explicitly, so a number rounds the same way in the vector
    // part and in this tail.
    for (; i < n; ++i) out[i] = floatToHalf(in[i]);
}

// Settled at the first call and kept, so both array conversions stay on one path for the life of
// the process.
bool hasF16c() {
    static const bool available = runs(InstructionSet::avx2);
    return available;
}

}  // namespace

void halvesToFloats(const std::uint16_t* in, float* out, std::size_t n) noexcept {
    if (hasF16c()) {
        halvesToFloatsF16c(in, out, n);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = halfToFloat(in[i]);
}

void floatsToHalves(const float* in, std::uint16_t* out, std::size_t n) noexcept {
    if (hasF16c()) {
        floatsToHalvesF16c(in, out, n);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = floatToHalf(in[i]);
}

}  // namespace murmurline

#pragma once

#include <cstddef>
#include <cstdint>

namespace murmurline {

// IEEE 754 half floats, as the engines keep caches and small matrices that are read whole
// again and again: half the bytes of float32 for a rounding of a few parts in ten thousand.

float halfToFloat(std::uint16_t bits) noexcept;
// To the nearest half, ties to even; beyond the half range to infinity; a NaN stays a NaN.
std::uint16_t floatToHalf(float value) noexcept;

// The same over arrays, with the processor's conversion instructions where it has them
// (which round the same way).
void halvesToFloats(const std::uint16_t* in, float* out, std::size_t n) noexcept;
void floatsToHalves(const float* in, std::uint16_t* out, std::size_t n) noexcept;

}  // namespace murmurline

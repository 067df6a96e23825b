#pragma once

#include <cstddef>

namespace murmurline::vector_math {

// Float loops of attention and normalization, vectorized for the processor at run time.
float dot(const float* a, const float* b, std::size_t n) noexcept;
// y += a·x
void addScaled(float* y, const float* x, float a, std::size_t n) noexcept;
// gate = gate · sigmoid(gate) · up, the SwiGLU of the MLP
void siluMultiply(float* gate, const float* up, std::size_t n) noexcept;
// The index std::max_element would give: the first of the largest values, NaNs never larger
// than anything (so a NaN first is kept). 0 for an empty range.
std::size_t argmax(const float* x, std::size_t n) noexcept;
// out = x / sqrt(mean(x²) + epsilon) · weight
void rmsNorm(float* out, const float* x, const float* weight, std::size_t n,
             float epsilon) noexcept;

}  // namespace murmurline::vector_math

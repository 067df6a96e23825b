#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace murmurline {

// A row-major matrix of IEEE 754 half floats, for weights that are read whole again and
// again and whose reading bounds the time: half the bytes of float32 for a rounding of a few
// parts in ten thousand.
struct ParakeetHalfMatrix {
    int rows = 0;
    int cols = 0;
    std::vector<std::uint16_t> values;

    bool empty() const noexcept { return values.empty(); }
    const std::uint16_t* row(int r) const noexcept { return values.data() + static_cast<std::size_t>(r) * cols; }

    // Each value rounded to the nearest half, ties to even.
    static ParakeetHalfMatrix fromFloats(std::span<const float> values, int rows, int cols);
};

namespace ParakeetHalf {

// Σk w[k] x[k] over n values, AVX-512 where the processor has it.
float dot(const std::uint16_t* w, const float* x, int n);

}  // namespace ParakeetHalf

}  // namespace murmurline

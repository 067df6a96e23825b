#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "Inference/Qwen3/QuantizedActivations.h"
#include "Inference/Qwen3/QuantizedMatrix.h"

namespace murmurline {

class ComputePool;

// The instruction sets a quantized kernel can be built for. Each path computes the same sums
// (integer dot products of 4-bit weights with int8 activations per group, then the group's
// scales and bias term in float); they differ only in the order float sums are taken.
enum class KernelPath { scalar, avx2, avxVnni, avx512Bw, avx512Vnni };

std::string_view kernelPathName(KernelPath path) noexcept;
// The paths this processor can run, scalar first.
std::vector<KernelPath> availableKernelPaths();
// The fastest path this processor can run.
KernelPath bestKernelPath();
// Whether `path` can run matrices with this group size; the scalar path runs every group size
// that divides 128 or is a multiple of it, the vector paths need groups of 64 values or more.
bool kernelPathSupports(KernelPath path, std::size_t groupSize) noexcept;

// y[m·ldy + r] = Σ_k W[r][k]·x[m][k] for every activation row m and weight row r in
// [rowBegin, rowEnd). Single-threaded; the caller splits rows across threads.
void quantizedMatmulRows(KernelPath path, const QuantizedMatrix& weights,
                         const QuantizedActivations& x, std::size_t rowBegin, std::size_t rowEnd,
                         float* y, std::size_t ldy);

// The same over all rows, split across the pool's threads.
void quantizedMatmul(ComputePool& pool, KernelPath path, const QuantizedMatrix& weights,
                     const QuantizedActivations& x, float* y, std::size_t ldy);

// One product of several that share their input, such as the query, key and value
// projections.
struct MatmulTarget {
    const QuantizedMatrix* weights;
    float* y;
    std::size_t ldy;
};
// All the products in one parallel loop: a decode step pays for one start and one finish of
// the threads instead of one per matrix.
void quantizedMatmul(ComputePool& pool, KernelPath path, std::span<const MatmulTarget> targets,
                     const QuantizedActivations& x);

}  // namespace murmurline

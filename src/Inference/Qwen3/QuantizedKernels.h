#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "Inference/Core/InstructionSet.h"
#include "Inference/Qwen3/QuantizedActivations.h"
#include "Inference/Qwen3/QuantizedMatrix.h"

namespace murmurline {

class ComputePool;

// The quantized kernels are built for every class of InstructionSet up to AVX-512 VNNI; the
// tile class runs the AVX-512 VNNI kernels. Each path computes the same sums (integer dot
// products of 4-bit weights with int8 activations per group, then the group's scales and bias
// term in float); they differ only in the order float sums are taken.

// The classes this processor runs that have kernels of their own, scalar first.
std::vector<InstructionSet> quantizedKernelSets();
// The fastest of them.
InstructionSet bestQuantizedKernelSet();
// Whether `path` can run matrices with this group size; the scalar path runs every group size
// that divides 128 or is a multiple of it, the vector paths need groups of 64 values or more.
bool quantizedKernelSupports(InstructionSet path, std::size_t groupSize) noexcept;

// y[m·ldy + r] = Σ_k W[r][k]·x[m][k] for every activation row m and weight row r in
// [rowBegin, rowEnd). Single-threaded; the caller splits rows across threads.
void quantizedMatmulRows(InstructionSet path, const QuantizedMatrix& weights, const QuantizedActivations& x,
                         std::size_t rowBegin, std::size_t rowEnd, float* y, std::size_t ldy);

// The same over all rows, split across the pool's threads.
void quantizedMatmul(ComputePool& pool, InstructionSet path, const QuantizedMatrix& weights,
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
void quantizedMatmul(ComputePool& pool, InstructionSet path, std::span<const MatmulTarget> targets,
                     const QuantizedActivations& x);

}  // namespace murmurline

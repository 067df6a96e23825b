#include "Inference/Qwen3/QuantizedKernels.h"

#include <algorithm>
#include <cstdint>

#include "Inference/Core/ComputePool.h"
#include "Inference/Qwen3/QuantizedKernelPaths.h"

namespace murmurline {

std::vector<InstructionSet> quantizedKernelSets() { return runnableInstructionSets(InstructionSet::avx512Vnni); }

// The paths are listed slowest first: without VNNI, 512-bit multiply-adds still outrun the
// 256-bit VNNI dot products.
InstructionSet bestQuantizedKernelSet() { return quantizedKernelSets().back(); }

bool quantizedKernelSupports(InstructionSet path, std::size_t groupSize) noexcept {
    if (path == InstructionSet::scalar) return groupSize % 128 == 0 || 128 % groupSize == 0;
    return groupSize % 64 == 0;
}

namespace kernels {

void matmulScalar(const QuantizedMatrix& w, const QuantizedActivations& x, std::size_t rowBegin, std::size_t rowEnd,
                  float* y, std::size_t ldy) {
    const std::size_t groupCount = w.groups();
    const std::size_t bytesPerGroup = w.groupSize / 2;
    std::vector<float> scales(groupCount), biases(groupCount);
    for (std::size_t r = rowBegin; r < rowEnd; ++r) {
        w.rowParameters(r, scales.data(), biases.data());
        const std::uint8_t* row = w.row(r);
        for (std::size_t m = 0; m < x.count(); ++m) {
            const std::int8_t* xq = x.values(m);
            const float* xs = x.scales(m);
            const float* sums = x.sums(m);
            float acc = 0.0f;
            for (std::size_t g = 0; g < groupCount; ++g) {
                std::int32_t dot = 0;
                for (std::size_t byte = g * bytesPerGroup; byte < (g + 1) * bytesPerGroup; ++byte) {
                    const std::size_t block = byte / 64 * 128;
                    const std::size_t k = byte % 64;
                    dot += std::int32_t(row[byte] & 0x0f) * xq[block + k] +
                           std::int32_t(row[byte] >> 4) * xq[block + 64 + k];
                }
                acc += scales[g] * xs[g] * float(dot) + biases[g] * sums[g];
            }
            y[m * ldy + r] = acc;
        }
    }
}

}  // namespace kernels

namespace {

bool isWide(InstructionSet path) { return vectorBits(path) == 512; }

// The path whose matrix tiles take `count` activation rows. With one or two (decode) the
// 512-bit tiles measure slower than the 256-bit ones on the processors we have seen: the
// weights stream from memory either way and the narrower tile has less to set up per row.
InstructionSet matrixPath(InstructionSet path, std::size_t count) {
    if (isWide(path) && count < 3) {
        static const bool hasAvxVnni = runs(InstructionSet::avxVnni);
        return path != InstructionSet::avx512Bw && hasAvxVnni ? InstructionSet::avxVnni : InstructionSet::avx2;
    }
    return path;
}

}  // namespace

void quantizedMatmulRows(InstructionSet path, const QuantizedMatrix& weights, const QuantizedActivations& x,
                         std::size_t rowBegin, std::size_t rowEnd, float* y, std::size_t ldy) {
    if (!quantizedKernelSupports(path, weights.groupSize)) path = InstructionSet::scalar;
    if (isWide(path) && x.count() == 1 && kernels::gemv512Supports(weights)) {
        if (path != InstructionSet::avx512Bw)
            kernels::gemvAvx512Vnni(weights, x, rowBegin, rowEnd, y);
        else
            kernels::gemvAvx512Bw(weights, x, rowBegin, rowEnd, y);
        return;
    }
    path = matrixPath(path, x.count());
    if ((path == InstructionSet::avxVnni || path == InstructionSet::avx2) && x.count() == 1 &&
        kernels::gemv256Supports(weights)) {
        if (path == InstructionSet::avxVnni)
            kernels::gemvAvxVnni(weights, x, rowBegin, rowEnd, y);
        else
            kernels::gemvAvx2(weights, x, rowBegin, rowEnd, y);
        return;
    }
    switch (path) {
    case InstructionSet::amxInt8:
    case InstructionSet::avx512Vnni: kernels::matmulAvx512Vnni(weights, x, rowBegin, rowEnd, y, ldy); return;
    case InstructionSet::avx512Bw: kernels::matmulAvx512Bw(weights, x, rowBegin, rowEnd, y, ldy); return;
    case InstructionSet::avxVnni: kernels::matmulAvxVnni(weights, x, rowBegin, rowEnd, y, ldy); return;
    case InstructionSet::avx2: kernels::matmulAvx2(weights, x, rowBegin, rowEnd, y, ldy); return;
    case InstructionSet::scalar: kernels::matmulScalar(weights, x, rowBegin, rowEnd, y, ldy); return;
    }
}

void quantizedMatmul(ComputePool& pool, InstructionSet path, const QuantizedMatrix& weights,
                     const QuantizedActivations& x, float* y, std::size_t ldy) {
    const MatmulTarget target{&weights, y, ldy};
    quantizedMatmul(pool, path, std::span(&target, 1), x);
}

void quantizedMatmul(ComputePool& pool, InstructionSet path, std::span<const MatmulTarget> targets,
                     const QuantizedActivations& x) {
    // Rows in multiples of 16 keep every chunk on whole register tiles of four rows (512 bits,
    // and decode); the 256-bit matrix tiles take three rows, so their chunks come in 12s. A
    // chunk's weights (a few kilobytes a row) stay in cache while all activation rows pass.
    // (24 for the 512-bit tiles measured slower at 8 threads.) A chunk takes every activation
    // row, so at 512 tokens one of 24 rows of a 1024-row product was a millisecond's work, and
    // with five or six of them to a thread at 8 threads the last one held the others waiting;
    // 12 rows measured as fast as 24 at 2 threads.
    const InstructionSet tiles = matrixPath(path, x.count());
    const bool threeRowTiles = x.count() > 1 && (tiles == InstructionSet::avx2 || tiles == InstructionSet::avxVnni);
    const std::size_t rowGrain = threeRowTiles ? 12 : 16;
    std::vector<std::size_t> firstBlock{0};
    for (const auto& target : targets)
        firstBlock.push_back(firstBlock.back() + (target.weights->rows + rowGrain - 1) / rowGrain);
    pool.parallelFor(0, firstBlock.back(), 1, [&](std::size_t first, std::size_t last) {
        for (std::size_t t = 0; t < targets.size(); ++t) {
            const std::size_t begin = std::max(first, firstBlock[t]);
            const std::size_t end = std::min(last, firstBlock[t + 1]);
            if (begin >= end) continue;
            const auto& target = targets[t];
            quantizedMatmulRows(path, *target.weights, x, (begin - firstBlock[t]) * rowGrain,
                                std::min(target.weights->rows, (end - firstBlock[t]) * rowGrain), target.y,
                                target.ldy);
        }
    });
}

}  // namespace murmurline

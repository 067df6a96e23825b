#include "Inference/Qwen3/QuantizedKernels.h"

#include <algorithm>
#include <cstdint>

#include "Inference/Core/ComputePool.h"
#include "Inference/Core/CpuFeatures.h"
#include "Inference/Qwen3/QuantizedKernelPaths.h"

namespace murmurline {

std::string_view kernelPathName(KernelPath path) noexcept {
    switch (path) {
        case KernelPath::scalar: return "scalar";
        case KernelPath::avx2: return "avx2";
        case KernelPath::avxVnni: return "avx-vnni";
        case KernelPath::avx512Bw: return "avx512bw";
        case KernelPath::avx512Vnni: return "avx512-vnni";
    }
    return "?";
}

std::vector<KernelPath> availableKernelPaths() {
    const auto& cpu = CpuFeatures::detected();
    std::vector<KernelPath> paths{KernelPath::scalar};
    if (cpu.avx2 && cpu.fma) paths.push_back(KernelPath::avx2);
    if (cpu.avx2 && cpu.fma && cpu.avxvnni) paths.push_back(KernelPath::avxVnni);
    if (cpu.avx2 && cpu.fma && cpu.avx512f && cpu.avx512bw) paths.push_back(KernelPath::avx512Bw);
    if (cpu.avx2 && cpu.fma && cpu.avx512f && cpu.avx512bw && cpu.avx512vnni)
        paths.push_back(KernelPath::avx512Vnni);
    return paths;
}

// The paths are listed slowest first: without VNNI, 512-bit multiply-adds still outrun the
// 256-bit VNNI dot products.
KernelPath bestKernelPath() { return availableKernelPaths().back(); }

bool kernelPathSupports(KernelPath path, std::size_t groupSize) noexcept {
    if (path == KernelPath::scalar) return groupSize % 128 == 0 || 128 % groupSize == 0;
    return groupSize % 64 == 0;
}

namespace kernels {

void matmulScalar(const QuantizedMatrix& w, const QuantizedActivations& x, std::size_t rowBegin,
                  std::size_t rowEnd, float* y, std::size_t ldy) {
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

bool isWide(KernelPath path) { return path == KernelPath::avx512Vnni || path == KernelPath::avx512Bw; }

// The path whose matrix tiles take `count` activation rows. With one or two (decode) the
// 512-bit tiles measure slower than the 256-bit ones on the processors we have seen: the
// weights stream from memory either way and the narrower tile has less to set up per row.
KernelPath matrixPath(KernelPath path, std::size_t count) {
    if (isWide(path) && count < 3) {
        static const bool hasAvxVnni = CpuFeatures::detected().avxvnni;
        return path == KernelPath::avx512Vnni && hasAvxVnni ? KernelPath::avxVnni : KernelPath::avx2;
    }
    return path;
}

}  // namespace

void quantizedMatmulRows(KernelPath path, const QuantizedMatrix& weights,
                         const QuantizedActivations& x, std::size_t rowBegin, std::size_t rowEnd,
                         float* y, std::size_t ldy) {
    if (!kernelPathSupports(path, weights.groupSize)) path = KernelPath::scalar;
    if (isWide(path) && x.count() == 1 && kernels::gemv512Supports(weights)) {
        if (path == KernelPath::avx512Vnni) kernels::gemvAvx512Vnni(weights, x, rowBegin, rowEnd, y);
        else kernels::gemvAvx512Bw(weights, x, rowBegin, rowEnd, y);
        return;
    }
    path = matrixPath(path, x.count());
    if ((path == KernelPath::avxVnni || path == KernelPath::avx2) && x.count() == 1 &&
        kernels::gemv256Supports(weights)) {
        if (path == KernelPath::avxVnni) kernels::gemvAvxVnni(weights, x, rowBegin, rowEnd, y);
        else kernels::gemvAvx2(weights, x, rowBegin, rowEnd, y);
        return;
    }
    switch (path) {
        case KernelPath::avx512Vnni:
            kernels::matmulAvx512Vnni(weights, x, rowBegin, rowEnd, y, ldy);
            return;
        case KernelPath::avx512Bw:
            kernels::matmulAvx512Bw(weights, x, rowBegin, rowEnd, y, ldy);
            return;
        case KernelPath::avxVnni:
            kernels::matmulAvxVnni(weights, x, rowBegin, rowEnd, y, ldy);
            return;
        case KernelPath::avx2:
            kernels::matmulAvx2(weights, x, rowBegin, rowEnd, y, ldy);
            return;
        case KernelPath::scalar:
            kernels::matmulScalar(weights, x, rowBegin, rowEnd, y, ldy);
            return;
    }
}

void quantizedMatmul(ComputePool& pool, KernelPath path, const QuantizedMatrix& weights,
                     const QuantizedActivations& x, float* y, std::size_t ldy) {
    const MatmulTarget target{&weights, y, ldy};
    quantizedMatmul(pool, path, std::span(&target, 1), x);
}

void quantizedMatmul(ComputePool& pool, KernelPath path, std::span<const MatmulTarget> targets,
                     const QuantizedActivations& x) {
    // Rows in multiples of 16 keep every chunk on whole register tiles of four rows (512 bits,
    // and decode); the 256-bit matrix tiles take three rows, so their chunks come in 12s. A
    // chunk's weights (a few kilobytes a row) stay in cache while all activation rows pass.
    // (24 for the 512-bit tiles measured slower at 8 threads.) A chunk takes every activation
    // row, so at 512 tokens one of 24 rows of a 1024-row product was a millisecond's work, and
    // with five or six of them to a thread at 8 threads the last one held the others waiting;
    // 12 rows measured as fast as 24 at 2 threads.
    const KernelPath tiles = matrixPath(path, x.count());
    const bool threeRowTiles = x.count() > 1 && (tiles == KernelPath::avx2 || tiles == KernelPath::avxVnni);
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
                                std::min(target.weights->rows, (end - firstBlock[t]) * rowGrain),
                                target.y, target.ldy);
        }
    });
}

}  // namespace murmurline

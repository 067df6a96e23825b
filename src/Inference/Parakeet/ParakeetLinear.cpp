#include "Inference/Parakeet/ParakeetLinear.h"

#include <cblas.h>

#include <algorithm>

#include "Inference/Core/ComputePool.h"

namespace murmurline {

using namespace ParakeetInt8Kernels;

ParakeetInt8Kernels::Kernel& ParakeetLinear::kernel() {
    static Kernel chosen = bestKernel();
    return chosen;
}

void ParakeetQuantizedInput::quantize(const ParakeetMatrix& x, ComputePool& pool) {
    rows = static_cast<int>(x.rows());
    inputs = static_cast<int>(x.cols());
    const int padded = paddedInputs(inputs);
    values.resize(static_cast<std::size_t>(rows) * padded);
    scales.resize(rows);
    pool.parallelFor(0, rows, 1, [&](std::size_t begin, std::size_t end) {
        quantizeActivations(x.row(begin), static_cast<int>(end - begin), inputs, x.cols(),
                            values.data() + begin * padded, scales.data() + begin);
    });
}

void ParakeetLinear::quantizeInMemory() {
    const int rows = paddedRows(outputs);
    ownedPacked_.resize(static_cast<std::size_t>(rows) * paddedInputs(inputs));
    ownedScales_.resize(outputs);
    ownedSums_.resize(rows);
    quantizeWeights(weights.data(), outputs, inputs, ownedPacked_.data(), ownedScales_.data(), ownedSums_.data());
    quantized = {outputs, inputs, ownedPacked_.data(), ownedScales_.data(), ownedSums_.data()};
}

void ParakeetLinear::apply(const ParakeetMatrix& x, ParakeetMatrix& y, ComputePool& pool) const {
    if (isQuantized()) {
        ParakeetQuantizedInput q;
        q.quantize(x, pool);
        apply(q, y, pool);
        return;
    }
    const int rows = static_cast<int>(x.rows());
    y.resize(rows, outputs);
    if (rows == 0) return;
    // Float layers are the reference path and the small subsampling convolutions, not the
    // encoder's hot loop, so BLAS carries them.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, outputs, inputs, 1.0f, x.data(),
                static_cast<int>(x.cols()), weights.data(), inputs, 0.0f, y.data(), outputs);
    if (!bias.empty())
        for (int r = 0; r < rows; ++r) {
            float* out = y.row(r);
            for (int n = 0; n < outputs; ++n) out[n] += bias[n];
        }
}

void ParakeetLinear::apply(const ParakeetQuantizedInput& x, ParakeetMatrix& y, ComputePool& pool) const {
    y.resize(x.rows, outputs);
    const int blocks = paddedRows(outputs) / rowBlock;
    // Work is split by output channels, so each thread streams its own slice of the weights
    // once while every row of the input stays in cache.
    const int blocksPerChunk = 2;
    const std::size_t chunks = static_cast<std::size_t>((blocks + blocksPerChunk - 1) / blocksPerChunk);
    const float* b = bias.empty() ? nullptr : bias.data();
    pool.parallelFor(0, chunks, 1, [&](std::size_t begin, std::size_t end) {
        const int nBegin = static_cast<int>(begin) * blocksPerChunk * rowBlock;
        const int nEnd = std::min(outputs, static_cast<int>(end) * blocksPerChunk * rowBlock);
        multiply(kernel(), x.values.data(), x.scales.data(), x.rows, quantized, b, y.data(), y.cols(), nBegin, nEnd);
    });
}

}  // namespace murmurline

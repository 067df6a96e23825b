#include "Inference/Parakeet/ParakeetLinear.h"

#include <cblas.h>

#include <algorithm>

#include "Inference/Parakeet/ParakeetVectorMath.h"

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

void ParakeetLinear::apply(const ParakeetMatrix& x, ParakeetMatrix& y, ComputePool& pool, Epilogue epilogue,
                          float scale) const {
    if (isQuantized()) {
        ParakeetQuantizedInput q;
        q.quantize(x, pool);
        apply(q, y, pool, epilogue, scale);
        return;
    }
    const int rows = static_cast<int>(x.rows());
    if (epilogue != Epilogue::accumulate) y.resize(rows, outputs);
    if (rows == 0) return;
    // Float layers are the reference path and the small subsampling convolutions, not the
    // encoder's hot loop, so BLAS carries them and the epilogue is a pass of its own.
    const bool adds = epilogue == Epilogue::accumulate;
    ParakeetMatrix product;
    ParakeetMatrix& target = adds ? product : y;
    target.resize(rows, outputs);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, outputs, inputs, 1.0f, x.data(),
                static_cast<int>(x.cols()), weights.data(), inputs, 0.0f, target.data(), outputs);
    for (int r = 0; r < rows; ++r) {
        float* out = target.row(r);
        if (!bias.empty())
            for (int n = 0; n < outputs; ++n) out[n] += bias[n];
        if (epilogue == Epilogue::silu)
            for (int n = 0; n < outputs; ++n) out[n] = ParakeetVectorMath::silu(out[n]);
        if (adds) {
            float* sum = y.row(r);
            for (int n = 0; n < outputs; ++n) sum[n] += scale * out[n];
        }
    }
}

void ParakeetLinear::apply(const ParakeetQuantizedInput& x, ParakeetMatrix& y, ComputePool& pool, Epilogue epilogue,
                          float scale) const {
    if (epilogue != Epilogue::accumulate) y.resize(x.rows, outputs);
    const int blocks = paddedRows(outputs) / rowBlock;
    // Work is split by output channels, so each thread streams its own slice of the weights
    // while the input rows come from the shared cache; long inputs are also split into row
    // panels, a multiple of the kernel's six rows, so that a thread reuses its weight slice
    // from its own cache over a panel that stays small.
    const int blocksPerChunk = 4, panelLimit = 192;
    const int columnChunks = (blocks + blocksPerChunk - 1) / blocksPerChunk;
    const int panels = (x.rows + panelLimit - 1) / panelLimit;
    const int panelRows = panels <= 1 ? x.rows : ((x.rows + panels - 1) / panels + 5) / 6 * 6;
    const float* b = bias.empty() ? nullptr : bias.data();
    const std::size_t padded = paddedInputs(inputs);
    pool.parallelFor(0, static_cast<std::size_t>(columnChunks) * std::max(panels, 1), 1,
                     [&](std::size_t begin, std::size_t end) {
        for (std::size_t item = begin; item < end; ++item) {
            const int chunk = static_cast<int>(item) / std::max(panels, 1), panel = static_cast<int>(item) % std::max(panels, 1);
            const int nBegin = chunk * blocksPerChunk * rowBlock;
            const int nEnd = std::min(outputs, (chunk + 1) * blocksPerChunk * rowBlock);
            const int r0 = panel * panelRows, rows = std::min(x.rows - r0, panelRows);
            if (rows <= 0) continue;
            multiply(kernel(), x.values.data() + r0 * padded, x.scales.data() + r0, rows, quantized, b,
                     y.row(r0), y.cols(), nBegin, nEnd, epilogue, scale);
        }
    });
}

}  // namespace murmurline

#include "Inference/Parakeet/ParakeetLinear.h"

#include <cblas.h>

#include <algorithm>

#include "Inference/Parakeet/ParakeetVectorMath.h"

#include "Inference/Core/ComputePool.h"

namespace murmurline {

using namespace ParakeetInt8Kernels;

InstructionSet& ParakeetLinear::kernel() {
    static InstructionSet chosen = bestInstructionSet();
    return chosen;
}

void ParakeetQuantizedInput::resize(int rowCount, int inputCount) {
    rows = rowCount;
    inputs = inputCount;
    values.resize(static_cast<std::size_t>(readableRows()) * paddedInputs(inputs));
    scales.resize(rows);
}

void ParakeetQuantizedInput::quantize(const ParakeetMatrix& x, ComputePool& pool) {
    resize(static_cast<int>(x.rows()), static_cast<int>(x.cols()));
    const int padded = paddedInputs(inputs);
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

ParakeetLinear ParakeetLinear::everyOtherInput(int first) const {
    ParakeetLinear half;
    half.outputs = outputs;
    half.inputs = (inputs - first + 1) / 2;
    const int rows = paddedRows(outputs);
    half.ownedPacked_.assign(static_cast<std::size_t>(rows) * paddedInputs(half.inputs), 0);
    half.ownedSums_.assign(rows, 0);
    for (int n = 0; n < outputs; ++n)
        for (int k = 0; k < half.inputs; ++k) {
            const std::int8_t w = quantized.packed[packedOffset(inputs, n, first + 2 * k)];
            half.ownedPacked_[packedOffset(half.inputs, n, k)] = w;
            half.ownedSums_[n] += w;
        }
    half.ownedScales_.assign(quantized.scales, quantized.scales + outputs);
    half.quantized = {half.outputs, half.inputs, half.ownedPacked_.data(), half.ownedScales_.data(),
                      half.ownedSums_.data()};
    return half;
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
    // Float layers are the reference path and the joint's encoder projection, not the
    // encoder's hot loop, so BLAS carries them and the epilogue is a pass of its own. On the
    // calling thread alone: OpenBLAS's own threads would spin on every core for a while after
    // each call, beside the pool's threads that hold those cores already.
    [[maybe_unused]] static const bool singleThreaded = (openblas_set_num_threads(1), true);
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
    const Product product{this, &x, &y, epilogue, scale};
    applyAll({&product, 1}, pool);
}

namespace {

// Work is split by output channels, so each thread streams its own slice of the weights
// while the input rows come from the shared cache; long inputs are also split into row
// panels, a multiple of every kernel's rows per step (four or six), so that a thread reuses
// its weight slice from its own cache over a panel that stays small. Short inputs with few output channels
// are split into panels too, down to a few dozen rows, until every thread has several items:
// with two items each, one thread that loses its processor for a moment holds up the rest.
// Items of one slice are consecutive, and a thread's chunk of items is a run of them.
constexpr int blocksPerChunk = 4;
constexpr int panelLimit = 192;
constexpr int panelFloor = 24;
constexpr int itemsPerThread = 4;

struct Split {
    int chunkBlocks, columnChunks, panels, panelRows;
    std::size_t items() const { return static_cast<std::size_t>(columnChunks) * panels; }
};

Split splitOf(const ParakeetLinear& layer, int rows, unsigned threads) {
    Split split;
    const int blocks = paddedRows(layer.outputs) / rowBlock;
    // A kernel that rewrites the activations at every call takes each thread's channels in a
    // few calls rather than many: at 64 channels a call, the rewriting took 5–7 % of the time.
    split.chunkBlocks = rewritesActivations(ParakeetLinear::kernel())
                            ? std::max(blocksPerChunk, blocks / (static_cast<int>(threads) * itemsPerThread))
                            : blocksPerChunk;
    split.columnChunks = (blocks + split.chunkBlocks - 1) / split.chunkBlocks;
    const int wanted = (static_cast<int>(threads) * itemsPerThread + split.columnChunks - 1) / split.columnChunks;
    const int affordable = std::max(1, rows / panelFloor);
    split.panels = std::max({1, (rows + panelLimit - 1) / panelLimit, std::min(wanted, affordable)});
    split.panelRows = split.panels == 1 ? rows : ((rows + split.panels - 1) / split.panels + 11) / 12 * 12;
    return split;
}

}  // namespace

void ParakeetLinear::applyAll(std::span<const Product> products, ComputePool& pool) {
    std::vector<Split> splits;
    std::vector<std::size_t> firstItem;  // of each product, then the total
    std::size_t total = 0;
    for (const auto& product : products) {
        if (product.epilogue != Epilogue::accumulate) product.y->resize(product.x->rows, product.layer->outputs);
        splits.push_back(splitOf(*product.layer, product.x->rows, pool.threadCount()));
        firstItem.push_back(total);
        total += splits.back().items();
    }
    pool.parallelFor(0, total, 1, [&](std::size_t begin, std::size_t end) {
        std::size_t which = 0;
        for (std::size_t item = begin; item < end; ++item) {
            while (which + 1 < products.size() && item >= firstItem[which + 1]) ++which;
            const Product& product = products[which];
            const ParakeetLinear& layer = *product.layer;
            const ParakeetQuantizedInput& x = *product.x;
            const Split& split = splits[which];
            const int local = static_cast<int>(item - firstItem[which]);
            const int chunk = local / split.panels, panel = local % split.panels;
            const int nBegin = chunk * split.chunkBlocks * rowBlock;
            const int nEnd = std::min(layer.outputs, (chunk + 1) * split.chunkBlocks * rowBlock);
            const int r0 = panel * split.panelRows, rows = std::min(x.rows - r0, split.panelRows);
            if (rows <= 0) continue;
            const std::size_t padded = paddedInputs(layer.inputs);
            multiply(kernel(), x.values.data() + r0 * padded, x.scales.data() + r0, rows, layer.quantized,
                     layer.bias.empty() ? nullptr : layer.bias.data(), product.y->row(r0), product.y->cols(),
                     nBegin, nEnd, product.epilogue, product.scale, x.readableRows() - r0);
        }
    });
}

}  // namespace murmurline

#include "Inference/Qwen3/Qwen3Model.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "Inference/Core/InferenceError.h"
#include "Inference/Qwen3/VectorMath.h"

namespace murmurline {

namespace {

// The asked-for path where this processor has it and it runs the group size, else the best
// path that does.
InstructionSet usablePath(InstructionSet wanted, std::size_t groupSize) {
    const auto paths = quantizedKernelSets();
    if (std::find(paths.begin(), paths.end(), wanted) != paths.end() && quantizedKernelSupports(wanted, groupSize))
        return wanted;
    for (auto path = paths.rbegin(); path != paths.rend(); ++path)
        if (quantizedKernelSupports(*path, groupSize)) return *path;
    return InstructionSet::scalar;
}

}  // namespace

std::unique_ptr<Qwen3Model> Qwen3Model::load(const std::filesystem::path& folder, Options options,
                                             const std::function<void(double)>& progress) {
    return std::make_unique<Qwen3Model>(Qwen3Weights::load(folder, progress), options);
}

Qwen3Model::Qwen3Model(std::unique_ptr<Qwen3Weights> weights, Options options)
    : weights_(std::move(weights)),
      instructionSet_(usablePath(options.instructionSet, weights_->config().groupSize)),
      pool_(options.threadCount),
      attention_({weights_->config().queryHeads, weights_->config().keyValueHeads, weights_->config().headDim}) {
    const auto& c = config();
    inverseFrequencies_.resize(c.headDim / 2);
    for (std::size_t i = 0; i < c.headDim / 2; ++i)
        inverseFrequencies_[i] = float(1.0 / std::pow(c.ropeTheta, double(2 * i) / double(c.headDim)));
}

KeyValueCache Qwen3Model::makeCache() const {
    return KeyValueCache(config().layerCount, config().keyValueHeads, config().headDim);
}

std::vector<float> Qwen3Model::forwardLast(std::span<const TokenId> tokens, KeyValueCache& cache) {
    if (tokens.empty()) return {};
    const std::size_t last = tokens.size() - 1;
    return forward(tokens, cache, std::span<const std::size_t>(&last, 1));
}

std::vector<float> Qwen3Model::forward(std::span<const TokenId> tokens, KeyValueCache& cache,
                                       std::span<const std::size_t> logitRows) {
    std::lock_guard stepLock(stepMutex_);
    const auto& c = config();
    const std::size_t count = tokens.size();
    const std::size_t start = cache.length();
    if (count == 0) return {};
    if (cache.layerCount() != c.layerCount || cache.tokenWidth() != c.keyValueHeads * c.headDim)
        throw InferenceError("The key/value cache was made for a different model");
    if (!cache.isUniform()) throw InferenceError("The key/value cache's layers hold different numbers of tokens");
    if (start + count > c.maxPositions)
        throw InferenceError("The context of " + std::to_string(start + count) + " tokens exceeds the model's " +
                             std::to_string(c.maxPositions));
    for (const auto token : tokens)
        if (token < 0 || std::size_t(token) >= c.vocabularySize)
            throw InferenceError("Token " + std::to_string(token) + " is outside the vocabulary");
    for (const auto row : logitRows)
        if (row >= count) throw InferenceError("A logit row lies outside the step");

    const std::size_t hiddenSize = c.hiddenSize;
    const std::size_t queryWidth = c.queryHeads * c.headDim;
    const std::size_t keyValueWidth = c.keyValueHeads * c.headDim;
    headKeys_.resize(c.keyValueHeads);
    headValues_.resize(c.keyValueHeads);
    hidden_.resize(count * hiddenSize);
    normed_.resize(count * hiddenSize);
    queries_.resize(count * queryWidth);
    keys_.resize(count * keyValueWidth);
    values_.resize(count * keyValueWidth);
    attended_.resize(count * queryWidth);
    projected_.resize(count * hiddenSize);
    gate_.resize(count * c.intermediateSize);
    up_.resize(count * c.intermediateSize);

    const std::size_t half = c.headDim / 2;
    cosines_.resize(count * half);
    sines_.resize(count * half);
    for (std::size_t t = 0; t < count; ++t)
        for (std::size_t i = 0; i < half; ++i) {
            const double angle = double(start + t) * double(inverseFrequencies_[i]);
            cosines_[t * half + i] = float(std::cos(angle));
            sines_[t * half + i] = float(std::sin(angle));
        }

    pool_.parallelFor(0, count, 1, [&](std::size_t a, std::size_t b) {
        for (std::size_t t = a; t < b; ++t)
            weights_->embeddings().dequantizeRow(std::size_t(tokens[t]), &hidden_[t * hiddenSize]);
    });

    const float epsilon = float(c.rmsNormEpsilon);
    const auto normRows = [&](const std::vector<float>& weight) {
        pool_.parallelFor(0, count, 8, [&](std::size_t a, std::size_t b) {
            for (std::size_t t = a; t < b; ++t)
                vector_math::rmsNorm(&normed_[t * hiddenSize], &hidden_[t * hiddenSize], weight.data(), hiddenSize,
                                     epsilon);
        });
    };
    // Element-wise loops over the step's rows, split across threads for long prompts.
    const auto eachRow = [&](std::size_t width, const auto& body) {
        pool_.parallelFor(0, count, 8, [&](std::size_t a, std::size_t b) {
            for (std::size_t i = a * width; i < b * width; ++i) body(i);
        });
    };

    try {
        for (std::size_t l = 0; l < c.layerCount; ++l) {
            const auto& layer = weights_->layers()[l];
            normRows(layer.inputNorm);
            quantized_.quantize(pool_, normed_.data(), count, hiddenSize, hiddenSize, c.groupSize);
            const MatmulTarget projections[] = {{&layer.queryProjection, queries_.data(), queryWidth},
                                                {&layer.keyProjection, keys_.data(), keyValueWidth},
                                                {&layer.valueProjection, values_.data(), keyValueWidth}};
            quantizedMatmul(pool_, instructionSet_, projections, quantized_);

            // Per-head RMSNorm, then rotation of each half-split pair by its position's angle.
            const auto normAndRotate = [&](float* heads, std::size_t first, std::size_t last, std::size_t headCount,
                                           const std::vector<float>& weight) {
                for (std::size_t t = first; t < last; ++t)
                    for (std::size_t h = 0; h < headCount; ++h) {
                        float* x = heads + (t * headCount + h) * c.headDim;
                        vector_math::rmsNorm(x, x, weight.data(), c.headDim, epsilon);
                        const float* cosine = &cosines_[t * half];
                        const float* sine = &sines_[t * half];
                        for (std::size_t i = 0; i < half; ++i) {
                            const float x1 = x[i], x2 = x[i + half];
                            x[i] = x1 * cosine[i] - x2 * sine[i];
                            x[i + half] = x2 * cosine[i] + x1 * sine[i];
                        }
                    }
            };
            pool_.parallelFor(0, count, 8, [&](std::size_t a, std::size_t b) {
                normAndRotate(queries_.data(), a, b, c.queryHeads, layer.queryNorm);
                normAndRotate(keys_.data(), a, b, c.keyValueHeads, layer.keyNorm);
            });
            cache.append(pool_, l, keys_.data(), values_.data(), count);

            const auto& cached = cache.layer(l);
            for (std::size_t h = 0; h < c.keyValueHeads; ++h) {
                headKeys_[h] = cached.keys[h].data();
                headValues_[h] = cached.values[h].data();
            }
            attention_.run(pool_, queries_.data(), count, start, headKeys_.data(), headValues_.data(),
                           attended_.data());
            quantized_.quantize(pool_, attended_.data(), count, queryWidth, queryWidth, c.groupSize);
            quantizedMatmul(pool_, instructionSet_, layer.outputProjection, quantized_, projected_.data(),
                            hiddenSize);
            eachRow(hiddenSize, [&](std::size_t i) { hidden_[i] += projected_[i]; });

            normRows(layer.postAttentionNorm);
            quantized_.quantize(pool_, normed_.data(), count, hiddenSize, hiddenSize, c.groupSize);
            const MatmulTarget feedForward[] = {{&layer.gateProjection, gate_.data(), c.intermediateSize},
                                                {&layer.upProjection, up_.data(), c.intermediateSize}};
            quantizedMatmul(pool_, instructionSet_, feedForward, quantized_);
            pool_.parallelFor(0, count, 8, [&](std::size_t a, std::size_t b) {
                vector_math::siluMultiply(&gate_[a * c.intermediateSize], &up_[a * c.intermediateSize],
                                          (b - a) * c.intermediateSize);
            });
            quantized_.quantize(pool_, gate_.data(), count, c.intermediateSize, c.intermediateSize, c.groupSize);
            quantizedMatmul(pool_, instructionSet_, layer.downProjection, quantized_, projected_.data(),
                            hiddenSize);
            eachRow(hiddenSize, [&](std::size_t i) { hidden_[i] += projected_[i]; });
        }
    } catch (...) {
        cache.truncate(start);
        throw;
    }

    const std::size_t rows = logitRows.size();
    if (rows == 0) return {};
    for (std::size_t i = 0; i < rows; ++i)
        vector_math::rmsNorm(&normed_[i * hiddenSize], &hidden_[logitRows[i] * hiddenSize],
                             weights_->finalNorm().data(), hiddenSize, epsilon);
    quantized_.quantize(normed_.data(), rows, hiddenSize, hiddenSize, c.groupSize);
    std::vector<float> logits(rows * c.vocabularySize);
    quantizedMatmul(pool_, instructionSet_, weights_->outputProjection(), quantized_, logits.data(),
                    c.vocabularySize);
    return logits;
}

}  // namespace murmurline

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "Inference/Core/ComputePool.h"
#include "Inference/Qwen3/CausalAttention.h"
#include "Inference/Qwen3/KeyValueCache.h"
#include "Inference/Qwen3/QuantizedActivations.h"
#include "Inference/Qwen3/QuantizedKernels.h"
#include "Inference/Qwen3/Qwen3Weights.h"

namespace murmurline {

using TokenId = std::int32_t;

// The Qwen3 decoder over mapped 4-bit weights: embeddings, per layer RMSNorm, grouped-query
// attention with per-head query and key RMSNorm and rotary positions, a SwiGLU MLP, the final
// norm and the output projection. A step appends its tokens to a key/value cache and returns
// logits only for the positions asked for. Steps on one model run one at a time.
class Qwen3Model {
public:
    struct Options {
        unsigned threadCount = 0;  // 0: one per hardware thread
        InstructionSet instructionSet = bestQuantizedKernelSet();
    };

    static std::unique_ptr<Qwen3Model> load(const std::filesystem::path& folder, Options options,
                                            const std::function<void(double)>& progress = {});
    explicit Qwen3Model(std::unique_ptr<Qwen3Weights> weights, Options options);

    const Qwen3Config& config() const noexcept { return weights_->config(); }
    const Qwen3Weights& weights() const noexcept { return *weights_; }
    InstructionSet instructionSet() const noexcept { return instructionSet_; }
    unsigned threadCount() const noexcept { return pool_.threadCount(); }

    KeyValueCache makeCache() const;

    // Runs `tokens` at positions cache.length() onward and appends them to `cache`. Returns
    // the logits of the step's tokens whose indices are in `logitRows` (ascending), one row of
    // vocabularySize floats each. On failure the cache is left as it was.
    std::vector<float> forward(std::span<const TokenId> tokens, KeyValueCache& cache,
                               std::span<const std::size_t> logitRows);
    // The logits of the last token only, the common case of prefill and decode.
    std::vector<float> forwardLast(std::span<const TokenId> tokens, KeyValueCache& cache);

private:
    std::unique_ptr<Qwen3Weights> weights_;
    InstructionSet instructionSet_;
    ComputePool pool_;
    CausalAttention attention_;
    std::mutex stepMutex_;
    std::vector<float> inverseFrequencies_;

    // Scratch of one step, kept between steps to avoid reallocating.
    std::vector<float> hidden_, normed_, queries_, keys_, values_, attended_, projected_;
    std::vector<float> gate_, up_, cosines_, sines_;
    std::vector<const std::uint16_t*> headKeys_, headValues_;
    QuantizedActivations quantized_;
};

}  // namespace murmurline

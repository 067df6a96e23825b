#pragma once

#include <functional>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "Inference/Qwen3/ContextCache.h"
#include "Inference/Qwen3/GenerationParameters.h"
#include "Inference/Qwen3/Qwen3Model.h"

namespace murmurline {

// Generates tokens one at a time after a prompt. The prompt's shared prefix with what the
// cache already holds is reused; the rest is run in steps of prefillStepSize. Each next()
// returns a generated token, or none once a stop token came (it is not returned), maxTokens
// were generated, or the context is full. The model runs only when a token is asked for, so
// stopping early costs nothing.
// Picks the next token from the logits of the last position fed. The product samples them
// (sampleToken); a benchmark may pick a known answer instead, so that it still runs through
// the model's forward passes and costs what that answer would.
using TokenPicker = std::function<TokenId(std::span<const float> logits)>;

class TokenIterator {
public:
    // An empty `picker` samples with the parameters' temperature and topP.
    TokenIterator(Qwen3Model& model, ContextCache& cache, std::span<const TokenId> prompt,
                  GenerationParameters parameters, std::vector<TokenId> stopTokens,
                  TokenPicker picker = {});

    std::optional<TokenId> next();
    // Runs the prompt now rather than at the first next(); does nothing once it has run.
    void prefill();
    std::size_t generatedCount() const noexcept { return generated_; }
    // Tokens of the prompt that were computed, as opposed to reused from the cache.
    std::size_t promptTokensComputed() const noexcept { return promptComputed_; }

private:

    Qwen3Model& model_;
    ContextCache& cache_;
    std::vector<TokenId> prompt_;
    GenerationParameters parameters_;
    std::vector<TokenId> stopTokens_;
    TokenPicker picker_;
    std::mt19937_64 random_;
    std::vector<float> logits_;
    std::optional<TokenId> pending_;  // returned but not yet run through the model
    std::size_t generated_ = 0;
    std::size_t promptComputed_ = 0;
    bool started_ = false;
    bool finished_ = false;
};

// Picks a token from one row of logits: the most likely at temperature 0, else a sample from
// the smallest set of most likely tokens whose probabilities reach topP.
TokenId sampleToken(std::span<const float> logits, float temperature, float topP,
                    std::mt19937_64& random);

}  // namespace murmurline

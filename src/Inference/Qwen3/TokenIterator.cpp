#include "Inference/Qwen3/TokenIterator.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "Inference/Core/InferenceError.h"
#include "Inference/Qwen3/VectorMath.h"

namespace murmurline {

TokenId sampleToken(std::span<const float> logits, float temperature, float topP,
                    std::mt19937_64& random) {
    if (logits.empty()) throw InferenceError("No logits to pick a token from");
    const std::size_t best = vector_math::argmax(logits.data(), logits.size());
    if (temperature <= 0.0f) return TokenId(best);
    const float most = logits[best];

    std::vector<std::pair<float, TokenId>> candidates(logits.size());
    double total = 0.0;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        const float p = std::exp((logits[i] - most) / temperature);
        candidates[i] = {p, TokenId(i)};
        total += p;
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    std::size_t kept = candidates.size();
    if (topP < 1.0f) {
        double cumulative = 0.0;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            cumulative += candidates[i].first / total;
            if (cumulative >= topP) {
                kept = i + 1;
                break;
            }
        }
    }
    double keptTotal = 0.0;
    for (std::size_t i = 0; i < kept; ++i) keptTotal += candidates[i].first;
    const double target = std::uniform_real_distribution<double>(0.0, keptTotal)(random);
    double cumulative = 0.0;
    for (std::size_t i = 0; i < kept; ++i) {
        cumulative += candidates[i].first;
        if (target < cumulative) return candidates[i].second;
    }
    return candidates[kept - 1].second;
}

TokenIterator::TokenIterator(Qwen3Model& model, ContextCache& cache,
                             std::span<const TokenId> prompt, GenerationParameters parameters,
                             std::vector<TokenId> stopTokens, TokenPicker picker)
    : model_(model),
      cache_(cache),
      prompt_(prompt.begin(), prompt.end()),
      parameters_(parameters),
      stopTokens_(std::move(stopTokens)),
      picker_(std::move(picker)),
      random_(parameters.seed) {
    if (prompt_.empty()) throw InferenceError("Generation needs a prompt of at least one token");
    parameters_.prefillStepSize = std::max<std::size_t>(parameters_.prefillStepSize, 1);
}

void TokenIterator::prefill() {
    if (started_) return;
    started_ = true;
    const auto remaining = cache_.reuseFor(prompt_);
    promptComputed_ = remaining.size();
    for (std::size_t begin = 0; begin < remaining.size(); begin += parameters_.prefillStepSize) {
        const auto step =
            remaining.subspan(begin, std::min(parameters_.prefillStepSize, remaining.size() - begin));
        logits_ = model_.forwardLast(step, cache_.keyValues());
        cache_.recordAppended(step);
    }
}

std::optional<TokenId> TokenIterator::next() {
    if (finished_) return std::nullopt;
    prefill();
    // The limits are checked before the last token runs: its logits would go unused.
    if (generated_ >= parameters_.maxTokens ||
        cache_.keyValues().length() + (pending_ ? 1 : 0) >= model_.config().maxPositions) {
        finished_ = true;
        return std::nullopt;
    }
    if (pending_) {
        const TokenId token = *pending_;
        pending_.reset();
        logits_ = model_.forwardLast(std::span(&token, 1), cache_.keyValues());
        cache_.recordAppended(std::span(&token, 1));
    }
    const TokenId token =
        picker_ ? picker_(logits_) : sampleToken(logits_, parameters_.temperature, parameters_.topP, random_);
    if (std::find(stopTokens_.begin(), stopTokens_.end(), token) != stopTokens_.end()) {
        finished_ = true;
        return std::nullopt;
    }
    ++generated_;
    pending_ = token;
    return token;
}

}  // namespace murmurline

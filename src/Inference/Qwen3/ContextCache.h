#pragma once

#include <span>
#include <vector>

#include "Inference/Qwen3/KeyValueCache.h"
#include "Inference/Qwen3/Qwen3Model.h"

namespace murmurline {

// A key/value cache together with the tokens it holds, so that a prompt that starts like the
// previous one reuses the shared prefix instead of computing it again.
class ContextCache {
public:
    explicit ContextCache(const Qwen3Model& model) : cache_(model.makeCache()) {}

    KeyValueCache& keyValues() noexcept { return cache_; }
    const std::vector<TokenId>& tokens() const noexcept { return tokens_; }

    // Trims the cache to the longest prefix it shares with `prompt`, always leaving at least
    // the prompt's last token to run (its logits are needed), and returns the tokens of
    // `prompt` still to run.
    std::span<const TokenId> reuseFor(std::span<const TokenId> prompt);
    // Records tokens a step has appended to the cache.
    void recordAppended(std::span<const TokenId> tokens);
    void clear();

private:
    KeyValueCache cache_;
    std::vector<TokenId> tokens_;
};

}  // namespace murmurline

#include "Inference/Qwen3/ContextCache.h"

#include <algorithm>

namespace murmurline {

std::span<const TokenId> ContextCache::reuseFor(std::span<const TokenId> prompt) {
    // A failed step may have left the cache shorter than the tokens recorded.
    tokens_.resize(std::min(tokens_.size(), cache_.length()));
    std::size_t shared = 0;
    const std::size_t limit = std::min(tokens_.size(), prompt.empty() ? 0 : prompt.size() - 1);
    while (shared < limit && tokens_[shared] == prompt[shared]) ++shared;
    cache_.truncate(shared);
    tokens_.resize(shared);
    return prompt.subspan(shared);
}

void ContextCache::recordAppended(std::span<const TokenId> tokens) {
    tokens_.insert(tokens_.end(), tokens.begin(), tokens.end());
}

void ContextCache::clear() {
    cache_.truncate(0);
    tokens_.clear();
}

}  // namespace murmurline

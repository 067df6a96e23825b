#include "Transcription/PromptPrefixCache.h"

#include <algorithm>

namespace murmurline {

std::optional<PromptPrefixCache::Reuse> PromptPrefixCache::reuse(ContainerId container,
                                                                 std::span<const int> promptTokens) {
    if (cache_.empty()) return std::nullopt;
    if (container != container_) {
        // Another model's keys and values mean nothing for this one.
        clear();
        return std::nullopt;
    }
    for (const auto& layer : cache_)
        if (!layer->isTrimmable()) return std::nullopt;
    if (promptTokens.size() < 2) return std::nullopt;

    const std::size_t comparable = std::min(promptTokens.size() - 1, tokens_.size());
    std::size_t shared = 0;
    while (shared < comparable && tokens_[shared] == promptTokens[shared]) ++shared;
    if (shared < std::size_t(minimumReusableTokens_)) return std::nullopt;

    const int k = int(shared);
    for (const auto& layer : cache_) {
        const int offset = layer->offset();
        if (offset < k) {
            clear();
            return std::nullopt;
        }
        if (offset > k) layer->trim(offset - k);
    }
    tokens_.resize(shared);
    return Reuse{cache_, k};
}

void PromptPrefixCache::store(ContainerId container, KeyValueCacheList cache,
                              std::vector<int> promptTokens) {
    const int promptCount = int(promptTokens.size());
    for (const auto& layer : cache) {
        if (!layer->isTrimmable() || layer->offset() < promptCount) {
            clear();
            return;
        }
        if (layer->offset() > promptCount) layer->trim(layer->offset() - promptCount);
    }
    container_ = container;
    cache_ = std::move(cache);
    tokens_ = std::move(promptTokens);
}

void PromptPrefixCache::clear() {
    cache_.clear();
    tokens_.clear();
    container_ = 0;
}

}  // namespace murmurline

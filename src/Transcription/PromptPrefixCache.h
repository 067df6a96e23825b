#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Platform/LanguageModelRuntime.h"

namespace murmurline {

// The key/value caches of the last prompt the language model saw, kept so that the next call
// skips the prefill of the prompt prefix they share (the long system prompt and example
// history are the same for every call of one kind).
//
// Caches belong to the model container that filled them: each is tagged with that container's
// identifier, and a prompt for another container reuses nothing. Not thread-safe; the owner
// touches it only from its one inference lane.
class PromptPrefixCache {
public:
    using KeyValueCacheList = LanguageModelRuntime::KeyValueCacheList;
    using ContainerId = std::uint64_t;

    static constexpr int defaultMinimumReusableTokens = 16;

    struct Reuse {
        KeyValueCacheList cache;
        int reusedTokenCount = 0;
    };

    explicit PromptPrefixCache(int minimumReusableTokens = defaultMinimumReusableTokens)
        : minimumReusableTokens_(minimumReusableTokens) {}

    // The cached layers trimmed back to the longest prefix they share with `promptTokens`, when
    // that prefix has at least `minimumReusableTokens` tokens. At least one prompt token is
    // always left to feed. The layers are handed out shared: the generation extends them.
    std::optional<Reuse> reuse(ContainerId container, std::span<const int> promptTokens);

    // Keeps `cache` trimmed back to `promptTokens` (the generated tokens dropped). A cache that
    // cannot be trimmed or holds less than the prompt empties the store instead.
    void store(ContainerId container, KeyValueCacheList cache, std::vector<int> promptTokens);

    void clear();

    int minimumReusableTokens() const { return minimumReusableTokens_; }
    const std::vector<int>& tokens() const { return tokens_; }
    bool isEmpty() const { return cache_.empty(); }

private:
    int minimumReusableTokens_;
    ContainerId container_ = 0;
    KeyValueCacheList cache_;
    std::vector<int> tokens_;
};

}  // namespace murmurline

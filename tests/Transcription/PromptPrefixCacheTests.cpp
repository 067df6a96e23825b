#include "Transcription/PromptPrefixCache.h"

#include <gtest/gtest.h>

#include <numeric>

namespace murmurline {
namespace {

class Layer final : public LanguageModelRuntime::KeyValueCache {
public:
    Layer(int offset, bool trimmable) : offset_(offset), trimmable_(trimmable) {}
    int offset() const override { return offset_; }
    bool isTrimmable() const override { return trimmable_; }
    int trim(int count) override {
        const int removed = std::min(count, offset_);
        offset_ -= removed;
        return removed;
    }
    void extend(int count) { offset_ += count; }

private:
    int offset_;
    bool trimmable_;
};

std::vector<int> tokenRange(int first, int count) {
    std::vector<int> tokens(static_cast<std::size_t>(count));
    std::iota(tokens.begin(), tokens.end(), first);
    return tokens;
}

std::vector<int> joined(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

LanguageModelRuntime::KeyValueCacheList layers(int count, int offset, bool trimmable = true) {
    LanguageModelRuntime::KeyValueCacheList list;
    for (int i = 0; i < count; ++i) list.push_back(std::make_shared<Layer>(offset, trimmable));
    return list;
}

constexpr PromptPrefixCache::ContainerId container = 7;

TEST(PromptPrefixCache, StoreTrimsTheGeneratedTokensAndReuseTrimsToTheSharedPrefix) {
    PromptPrefixCache cache;
    const auto prompt = joined(tokenRange(0, 40), tokenRange(1000, 10));
    auto list = layers(2, int(prompt.size()) + 25);  // 25 generated tokens on top
    cache.store(container, list, prompt);
    EXPECT_EQ(list[0]->offset(), 50);
    EXPECT_EQ(cache.tokens(), prompt);

    const auto next = joined(tokenRange(0, 40), tokenRange(2000, 5));
    const auto reused = cache.reuse(container, next);
    ASSERT_TRUE(reused);
    EXPECT_EQ(reused->reusedTokenCount, 40);
    for (const auto& layer : reused->cache) EXPECT_EQ(layer->offset(), 40);
    EXPECT_EQ(reused->cache[0], list[0]);  // shared, not copied
    EXPECT_EQ(cache.tokens(), tokenRange(0, 40));
}

TEST(PromptPrefixCache, ReusesNothingBelowTheMinimumAndKeepsTheCache) {
    const struct {
        const char* name;
        std::vector<int> prompt;
    } cases[] = {
        {"15 shared tokens", joined(tokenRange(0, 15), tokenRange(500, 20))},
        {"nothing shared", tokenRange(500, 40)},
        {"one prompt token", {0}},
    };
    for (const auto& c : cases) {
        PromptPrefixCache cache;
        auto list = layers(2, 30);
        cache.store(container, list, tokenRange(0, 30));
        EXPECT_FALSE(cache.reuse(container, c.prompt)) << c.name;
        EXPECT_FALSE(cache.isEmpty()) << c.name;
        EXPECT_EQ(cache.tokens(), tokenRange(0, 30)) << c.name;
        EXPECT_EQ(list[0]->offset(), 30) << c.name;
    }
    PromptPrefixCache cache(16);
    cache.store(container, layers(1, 16), tokenRange(0, 16));
    EXPECT_TRUE(cache.reuse(container, tokenRange(0, 17))) << "exactly 16 shared tokens";
}

TEST(PromptPrefixCache, UntrimmableCachesAreNotKept) {
    PromptPrefixCache cache;
    cache.store(container, layers(2, 40, false), tokenRange(0, 30));
    EXPECT_TRUE(cache.isEmpty());
    EXPECT_FALSE(cache.reuse(container, tokenRange(0, 40)));
}

TEST(PromptPrefixCache, LeavesAtLeastOnePromptTokenToFeed) {
    PromptPrefixCache cache;
    const auto prompt = tokenRange(0, 20);
    cache.store(container, layers(1, 20), prompt);
    const auto reused = cache.reuse(container, prompt);
    ASSERT_TRUE(reused);
    EXPECT_EQ(reused->reusedTokenCount, 19);
    EXPECT_EQ(reused->cache[0]->offset(), 19);
}

TEST(PromptPrefixCache, ALayerShorterThanTheSharedPrefixEmptiesTheCache) {
    PromptPrefixCache cache;
    auto list = layers(2, 30);
    cache.store(container, list, tokenRange(0, 30));
    std::static_pointer_cast<Layer>(list[1])->trim(20);  // something shortened it meanwhile
    EXPECT_FALSE(cache.reuse(container, tokenRange(0, 40)));
    EXPECT_TRUE(cache.isEmpty());
    EXPECT_TRUE(cache.tokens().empty());
}

TEST(PromptPrefixCache, AStoreOfACacheShorterThanItsPromptEmptiesTheCache) {
    PromptPrefixCache cache;
    cache.store(container, layers(2, 30), tokenRange(0, 30));
    cache.store(container, layers(2, 10), tokenRange(0, 30));
    EXPECT_TRUE(cache.isEmpty());
    EXPECT_FALSE(cache.reuse(container, tokenRange(0, 40)));
}

TEST(PromptPrefixCache, CachesOfAnotherContainerAreNeverReused) {
    PromptPrefixCache cache;
    cache.store(container, layers(2, 30), tokenRange(0, 30));
    EXPECT_FALSE(cache.reuse(container + 1, tokenRange(0, 40)));
    EXPECT_TRUE(cache.isEmpty());
}

}  // namespace
}  // namespace murmurline

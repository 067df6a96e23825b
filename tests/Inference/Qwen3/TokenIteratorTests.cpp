#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "Inference/Core/InferenceError.h"
#include "Inference/Qwen3/TinyQwen3Checkpoint.h"
#include "Inference/Qwen3/TokenIterator.h"
#include "Inference/Qwen3/VectorMath.h"
#include "Support/TemporaryFolder.h"

namespace murmurline {
namespace {

class TokenIteratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::TinyQwen3Checkpoint().write(folder_);
        model_ = Qwen3Model::load(folder_, {2, bestQuantizedKernelSet()});
    }

    std::vector<TokenId> generate(ContextCache& cache, const std::vector<TokenId>& prompt,
                                  GenerationParameters parameters, std::vector<TokenId> stops = {}) {
        TokenIterator iterator(*model_, cache, prompt, parameters, std::move(stops));
        std::vector<TokenId> tokens;
        while (const auto token = iterator.next()) tokens.push_back(*token);
        EXPECT_EQ(iterator.generatedCount(), tokens.size());
        lastComputed_ = iterator.promptTokensComputed();
        return tokens;
    }

    TemporaryFolder temporary_;
    const std::filesystem::path folder_ = temporary_.path();
    std::unique_ptr<Qwen3Model> model_;
    std::size_t lastComputed_ = 0;
};

TEST_F(TokenIteratorTest, GreedyGenerationOverAReusedPrefixEqualsAFullPrefill) {
    const std::vector<TokenId> shared{11, 12, 13, 14, 15, 16, 17, 18};
    auto first = shared, second = shared;
    first.insert(first.end(), {40, 41, 42});
    second.insert(second.end(), {90, 91});
    GenerationParameters parameters;
    parameters.maxTokens = 12;

    ContextCache reused(*model_);
    generate(reused, first, parameters);
    EXPECT_EQ(reused.keyValues().length(), first.size() + 11);  // the last token is never run
    const auto fromReuse = generate(reused, second, parameters);
    EXPECT_EQ(lastComputed_, 2u);  // only the part after the shared prefix

    const struct { std::size_t stepSize; } steps[] = {{512}, {3}, {1}};
    for (const auto& step : steps) {
        ContextCache fresh(*model_);
        parameters.prefillStepSize = step.stepSize;
        EXPECT_EQ(generate(fresh, second, parameters), fromReuse) << "step " << step.stepSize;
        EXPECT_EQ(lastComputed_, second.size());
    }
    ASSERT_EQ(fromReuse.size(), 12u);

    // The same prompt again reuses all but its last token.
    generate(reused, second, parameters);
    EXPECT_EQ(lastComputed_, 1u);
}

TEST_F(TokenIteratorTest, StopsAtStopTokensAndAtTheTokenLimit) {
    const std::vector<TokenId> prompt{3, 1, 4, 1, 5, 9, 2, 6};
    GenerationParameters parameters;
    parameters.maxTokens = 8;
    ContextCache cache(*model_);
    const auto free = generate(cache, prompt, parameters);
    ASSERT_EQ(free.size(), 8u);

    parameters.maxTokens = 3;
    EXPECT_EQ(generate(cache, prompt, parameters), std::vector<TokenId>(free.begin(), free.begin() + 3));
    parameters.maxTokens = 8;
    // A stop token ends generation before it and is not returned.
    EXPECT_EQ(generate(cache, prompt, parameters, {free[4]}),
              std::vector<TokenId>(free.begin(), std::find(free.begin(), free.end(), free[4])));
    EXPECT_TRUE(generate(cache, prompt, parameters, {free[0], 9999}).empty());
    EXPECT_THROW(TokenIterator(*model_, cache, {}, parameters, {}), InferenceError);
}

TEST(SampleToken, GreedyTopPAndTemperature) {
    std::mt19937_64 random(1);
    const std::vector<float> logits{std::log(1.0f), std::log(2.0f), std::log(7.0f), std::log(0.5f)};
    EXPECT_EQ(sampleToken(logits, 0.0f, 1.0f, random), 2);

    const struct {
        float topP;
        std::vector<double> expected;
    } cases[] = {
        {0.65f, {0, 0, 1, 0}},             // 0.7 alone reaches it
        {0.8f, {0, 2.0 / 9, 7.0 / 9, 0}},  // 0.7 + 0.2 needed
        {1.0f, {1 / 10.5, 2 / 10.5, 7 / 10.5, 0.5 / 10.5}},
    };
    for (const auto& c : cases) {
        std::vector<double> counts(4, 0);
        const int draws = 20000;
        for (int i = 0; i < draws; ++i) counts[std::size_t(sampleToken(logits, 1.0f, c.topP, random))] += 1;
        for (std::size_t t = 0; t < 4; ++t)
            EXPECT_NEAR(counts[t] / draws, c.expected[t], 0.015) << "topP " << c.topP << " token " << t;
    }
    // A low temperature sharpens the distribution towards the most likely token.
    int most = 0;
    for (int i = 0; i < 1000; ++i) most += sampleToken(logits, 0.1f, 1.0f, random) == 2;
    EXPECT_GT(most, 990);
}

// The greedy pick is std::max_element's, whatever the lengths, ties, zeros' signs and NaNs:
// the vector paths find the largest value a block at a time and then its first place.
TEST(VectorMath, ArgmaxIsTheIndexMaxElementGives) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    std::mt19937 random(3);
    std::normal_distribution<float> normal(0.0f, 4.0f);
    std::vector<std::vector<float>> cases;
    for (std::size_t n : {1, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 1000, 151936}) {
        std::vector<float> x(n);
        for (auto& v : x) v = normal(random);
        cases.push_back(x);
        x.back() = 1e9f;  // the largest in the ragged tail
        cases.push_back(x);
        x.back() = x.front() = 1e9f;  // a tie: the first wins
        cases.push_back(x);
    }
    cases.push_back({});
    cases.push_back({-0.0f, 0.0f, -1.0f});
    cases.push_back({-inf, -inf, -inf});
    cases.push_back({nan, 5.0f, 7.0f});  // a NaN first is kept
    std::vector<float> nans(100, 1.0f);
    nans[3] = 2.0f;
    for (std::size_t i = 10; i < 100; i += 7) nans[i] = nan;
    cases.push_back(nans);  // later NaNs are passed over
    nans[3] = nan;
    nans[70] = 2.0f;
    cases.push_back(nans);
    // A NaN in the lane that holds the largest value so far, with more blocks after it.
    std::vector<float> lane(192, 0.0f);
    lane[5] = 9.0f;
    lane[69] = nan;
    cases.push_back(lane);
    std::vector<float> tail(70, -inf);
    for (std::size_t i = 1; i < tail.size(); ++i) tail[i] = nan;
    cases.push_back(tail);
    for (const auto& x : cases) {
        const std::size_t expected = x.empty() ? 0 : std::size_t(std::max_element(x.begin(), x.end()) - x.begin());
        EXPECT_EQ(vector_math::argmax(x.data(), x.size()), expected) << "length " << x.size();
    }
}

}  // namespace
}  // namespace murmurline

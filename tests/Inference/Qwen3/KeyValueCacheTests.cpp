#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "Inference/Core/ComputePool.h"
#include "Inference/Core/HalfFloat.h"
#include "Inference/Qwen3/KeyValueCache.h"

namespace murmurline {
namespace {

// Steps of a prompt long enough to be converted on the pool's threads, single decode tokens,
// and after a trim a regrowth past the first storage (the rows move): every layer's
// heads must hold exactly the halves of their own columns of every step's [token][head][dim]
// rows, in order.
TEST(KeyValueCache, AppendedStepsLandInTheirHeadsInOrder) {
    constexpr std::size_t layers = 2, heads = 3, dim = 128, width = heads * dim;
    KeyValueCache cache(layers, heads, dim);
    ComputePool pool(4);
    std::mt19937 random(3);
    std::normal_distribution<float> normal(0.0f, 2.0f);
    std::vector<float> allKeys, allValues;  // every appended row, [token][head][dim]
    const auto step = [&](std::size_t count) {
        std::vector<float> keys(count * width), values(count * width);
        for (auto& x : keys) x = normal(random);
        for (auto& x : values) x = normal(random);
        for (std::size_t l = 0; l < layers; ++l) cache.append(pool, l, keys.data(), values.data(), count);
        allKeys.insert(allKeys.end(), keys.begin(), keys.end());
        allValues.insert(allValues.end(), values.begin(), values.end());
    };
    const auto expectHolds = [&](std::size_t tokens) {
        ASSERT_EQ(cache.length(), tokens);
        for (std::size_t l = 0; l < layers; ++l) {
            const auto& layer = cache.layer(l);
            for (std::size_t h = 0; h < heads; ++h) {
                ASSERT_EQ(layer.keys[h].size(), tokens * dim);
                ASSERT_EQ(layer.values[h].size(), tokens * dim);
                for (std::size_t t = 0; t < tokens; ++t)
                    for (std::size_t i = 0; i < dim; ++i) {
                        const std::size_t from = t * width + h * dim + i;
                        ASSERT_EQ(layer.keys[h][t * dim + i], floatToHalf(allKeys[from]))
                            << "layer " << l << " head " << h << " token " << t;
                        ASSERT_EQ(layer.values[h][t * dim + i], floatToHalf(allValues[from]))
                            << "layer " << l << " head " << h << " token " << t;
                    }
            }
        }
    };
    step(300);
    step(1);
    step(1);
    expectHolds(302);

    EXPECT_EQ(cache.trim(20), 20u);
    allKeys.resize(282 * width);
    allValues.resize(282 * width);
    step(500);
    step(3);
    expectHolds(785);
}

}  // namespace
}  // namespace murmurline

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "Inference/Core/ComputePool.h"
#include "Inference/Qwen3/CausalAttention.h"
#include "Inference/Core/HalfFloat.h"

namespace murmurline {
namespace {

using Heads = std::vector<std::vector<float>>;

// Softmax attention in double precision, one query head at a time.
std::vector<double> reference(const CausalAttention::Shape& shape, const std::vector<float>& q,
                              std::size_t count, std::size_t start, const Heads& k, const Heads& v) {
    const std::size_t d = shape.headDim;
    const std::size_t group = shape.queryHeads / shape.keyValueHeads;
    std::vector<double> out(count * shape.queryHeads * d);
    for (std::size_t t = 0; t < count; ++t)
        for (std::size_t h = 0; h < shape.queryHeads; ++h) {
            const float* query = &q[(t * shape.queryHeads + h) * d];
            const auto &keys = k[h / group], &values = v[h / group];
            const std::size_t visible = start + t + 1;
            std::vector<double> scores(visible);
            double largest = -INFINITY, total = 0;
            for (std::size_t j = 0; j < visible; ++j) {
                double dot = 0;
                for (std::size_t i = 0; i < d; ++i) dot += double(query[i]) * keys[j * d + i];
                scores[j] = dot / std::sqrt(double(d));
                largest = std::max(largest, scores[j]);
            }
            for (auto& s : scores) total += s = std::exp(s - largest);
            double* o = &out[(t * shape.queryHeads + h) * d];
            for (std::size_t j = 0; j < visible; ++j)
                for (std::size_t i = 0; i < d; ++i) o[i] += scores[j] / total * values[j * d + i];
        }
    return out;
}

TEST(CausalAttention, MatchesPlainSoftmaxAttention) {
    const struct {
        CausalAttention::Shape shape;
        std::size_t start, count;
    } cases[] = {
        {{16, 8, 128}, 0, 1},     // decode of the first token
        {{16, 8, 128}, 200, 1},   // decode over several key blocks, the last one partial
        {{16, 8, 128}, 0, 3},     // a short step: dot products, no transposed keys
        {{16, 8, 128}, 0, 100},   // a prompt: query blocks against key blocks, causal mask
        {{16, 8, 128}, 70, 37},   // a prompt after a cached prefix
        {{8, 2, 64}, 13, 40},     // four heads a group, a narrower head
        {{6, 3, 48}, 5, 19},      // a head size the vectors do not divide
        {{4, 4, 256}, 63, 66},    // no grouping, a head wider than one register row
        {{4, 4, 64}, 50, 40},     // tiles of rows that see none of their item's last key block
        {{8, 2, 64}, 900, 1},     // decode over a long cache: each head's keys split in parts
        {{4, 4, 256}, 600, 1},    // the same, parts of unequal length
    };
    ComputePool pool(3);
    std::mt19937 random(7);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (const auto& c : cases) {
        const std::size_t keyCount = c.start + c.count;
        std::vector<float> q(c.count * c.shape.queryHeads * c.shape.headDim);
        Heads k(c.shape.keyValueHeads, std::vector<float>(keyCount * c.shape.headDim)), v = k;
        // Scaled up so that the softmax is peaked and its running maximum changes between
        // key blocks, as trained attention does.
        for (auto& x : q) x = 3.0f * normal(random);
        // The cache holds halves; the reference takes the same values.
        std::vector<std::vector<std::uint16_t>> keyHalves, valueHalves;
        std::vector<const std::uint16_t*> keys, values;
        for (std::size_t h = 0; h < c.shape.keyValueHeads; ++h) {
            for (auto* heads : {&k[h], &v[h]}) {
                auto& halves = heads == &k[h] ? keyHalves.emplace_back() : valueHalves.emplace_back();
                for (auto& x : *heads) {
                    halves.push_back(floatToHalf(normal(random)));
                    x = halfToFloat(halves.back());
                }
            }
        }
        for (std::size_t h = 0; h < c.shape.keyValueHeads; ++h) {
            keys.push_back(keyHalves[h].data());
            values.push_back(valueHalves[h].data());
        }
        const auto expected = reference(c.shape, q, c.count, c.start, k, v);

        CausalAttention attention(c.shape);
        std::vector<float> fast(q.size(), NAN), plain(q.size(), NAN);
        attention.run(pool, q.data(), c.count, c.start, keys.data(), values.data(), fast.data());
        attention.runPlain(pool, q.data(), c.count, c.start, keys.data(), values.data(), plain.data());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            ASSERT_NEAR(fast[i], expected[i], 2e-5) << "head dim " << c.shape.headDim << " start "
                                                    << c.start << " count " << c.count << " at " << i;
            ASSERT_NEAR(plain[i], expected[i], 2e-5) << "plain, at " << i;
        }
    }
}

}  // namespace
}  // namespace murmurline

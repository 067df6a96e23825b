#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace murmurline {

class ComputePool;

// Causal grouped-query attention of a step's queries against one layer's keys and values,
// the step's own tokens included. The query heads that share a key/value head are computed
// together, so every key and value is read once per group rather than once per query head:
// at decode, with the cache far larger than the caches of the processor, those reads are
// the cost. Long steps take blocks of queries against blocks of keys with a running softmax,
// so the scores never need more than a block's worth of memory at any context length.
class CausalAttention {
public:
    struct Shape {
        std::size_t queryHeads = 0;
        std::size_t keyValueHeads = 0;  // divides queryHeads
        std::size_t headDim = 0;
    };

    explicit CausalAttention(Shape shape) : shape_(shape) {}

    // queries and out: [count][queryHeads][headDim]; keys[h] and values[h] for each key/value
    // head h: [start + count][headDim] IEEE half floats, token i at position i. Query t (at position start + t)
    // sees keys 0 ... start + t.
    void run(ComputePool& pool, const float* queries, std::size_t count, std::size_t start,
             const std::uint16_t* const* keys, const std::uint16_t* const* values, float* out);

    // The same computed plainly, one query head at a time, whatever the processor; for
    // comparison and for processors without AVX2.
    void runPlain(ComputePool& pool, const float* queries, std::size_t count, std::size_t start,
                  const std::uint16_t* const* keys, const std::uint16_t* const* values, float* out) const;

private:
    Shape shape_;
    // Keys of each key/value head transposed to [dim][position], for long steps.
    std::vector<float> transposedKeys_;
    // Their values widened to floats, [head][position][dim], for the same steps where the
    // kernels take them so (256 bits).
    std::vector<float> widenedValues_;
    // Sums over parts of the keys, for decode steps split across threads.
    std::vector<float> partials_;
};

}  // namespace murmurline

#pragma once

#include <cstddef>
#include <cstdint>

namespace murmurline {

// How a token iterator picks tokens and when it stops.
struct GenerationParameters {
    // 0 picks the most likely token every time (greedy); above 0 samples from the softmax of
    // logits / temperature.
    float temperature = 0.0f;
    // Sampling keeps the most likely tokens whose probabilities add up to at least topP.
    float topP = 1.0f;
    // Generation stops after this many tokens.
    std::size_t maxTokens = 256;
    // Prompts are run through the model this many tokens at a time.
    std::size_t prefillStepSize = 512;
    std::uint64_t seed = 0;
};

}  // namespace murmurline

#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace murmurline {

// The shape and numerics of a Qwen3 checkpoint, read from its "config.json". Only what the
// runtime implements is accepted: a dense "qwen3" model with SiLU, plain rotary embeddings
// (no scaling, no sliding window), no attention biases, and 4-bit affine group quantization.
struct Qwen3Config {
    std::size_t hiddenSize = 0;
    std::size_t layerCount = 0;
    std::size_t queryHeads = 0;
    std::size_t keyValueHeads = 0;
    std::size_t headDim = 0;
    std::size_t intermediateSize = 0;
    std::size_t vocabularySize = 0;
    std::size_t maxPositions = 0;
    double rmsNormEpsilon = 1e-6;
    double ropeTheta = 1000000.0;
    bool tieWordEmbeddings = true;
    std::size_t groupSize = 64;
    std::size_t bits = 4;
    // "eos_token_id", a number or a list of them.
    std::vector<std::int32_t> endTokenIds;

    // Throws InferenceError naming the file and the setting for a file that cannot be read,
    // a missing or malformed setting, or a configuration the runtime does not implement.
    static Qwen3Config load(const std::filesystem::path& file);
    static Qwen3Config parse(std::string_view json, const std::filesystem::path& file);
};

}  // namespace murmurline

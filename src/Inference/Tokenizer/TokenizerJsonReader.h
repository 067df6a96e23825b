#pragma once

#include "Inference/Tokenizer/TokenId.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murmurline {

// Reads a "tokenizer.json" in one pass. The vocabulary and the merges (about 150,000 entries
// each for Qwen3) go straight into flat lists instead of a JSON tree, which would cost most of
// the load time; everything else is kept as a tree.
struct TokenizerJsonReader {
    nlohmann::json description;  // the file without model.vocab and model.merges
    std::vector<std::pair<std::string, TokenId>> vocabulary;
    std::vector<std::pair<std::string, std::string>> merges;
    bool hasVocabulary = false;

    // Throws TokenizerError on malformed JSON or a malformed vocabulary or merge list.
    static TokenizerJsonReader read(std::string_view json);
};

}  // namespace murmurline

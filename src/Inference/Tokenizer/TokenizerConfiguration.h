#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace murmurline {

// What a model's "tokenizer_config.json" says beyond the tokenizer itself: the chat
// template and the names of its marker tokens.
struct TokenizerConfiguration {
    std::string chatTemplate;            // empty when the model ships none
    std::optional<std::string> bosToken;
    std::optional<std::string> eosToken;  // "<|im_end|>" for Qwen3
    std::optional<std::string> padToken;
    bool addBosToken = false;

    // Throws TokenizerError when the file cannot be read or is not a JSON object. Of several
    // named chat templates, the one named "default" is taken.
    static TokenizerConfiguration fromFile(const std::filesystem::path& tokenizerConfigJson);
    static TokenizerConfiguration fromJson(std::string_view tokenizerConfigJson);
};

}  // namespace murmurline

#pragma once

// A complete small model folder as a Qwen3 repository holds it: the checkpoint of
// TinyQwen3Checkpoint plus a byte-level BPE "tokenizer.json" (one token per byte, no merges,
// the chat control tokens added) and a "tokenizer_config.json" with a ChatML template.

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "Inference/Qwen3/TinyQwen3Checkpoint.h"

namespace murmurline::testing {

// The printable stand-in a byte-level vocabulary uses for each byte.
inline std::string byteLevelCharacter(int byte) {
    const auto printable = [](int b) {
        return (b >= '!' && b <= '~') || (b >= 0xa1 && b <= 0xac) || (b >= 0xae && b <= 0xff);
    };
    int codepoint = byte;
    if (!printable(byte)) {
        int shifted = 0;
        for (int b = 0; b < byte; ++b) shifted += !printable(b);
        codepoint = 256 + shifted;
    }
    std::string utf8;
    if (codepoint < 0x80) {
        utf8 += char(codepoint);
    } else {
        utf8 += char(0xc0 | (codepoint >> 6));
        utf8 += char(0x80 | (codepoint & 0x3f));
    }
    return utf8;
}

constexpr int endOfTextToken = 256;
constexpr int imStartToken = 257;
constexpr int imEndToken = 258;

inline void writeTinyQwen3Repository(const std::filesystem::path& folder, TinyQwen3Shape shape = {}) {
    TinyQwen3Checkpoint(shape).write(folder, [](nlohmann::json& config) {
        config["eos_token_id"] = imEndToken;
    });
    nlohmann::json vocabulary = nlohmann::json::object();
    for (int b = 0; b < 256; ++b) vocabulary[byteLevelCharacter(b)] = b;
    nlohmann::json added = nlohmann::json::array();
    const std::pair<const char*, int> specials[] = {
        {"<|endoftext|>", endOfTextToken}, {"<|im_start|>", imStartToken}, {"<|im_end|>", imEndToken}};
    for (const auto& [content, id] : specials)
        added.push_back({{"id", id}, {"content", content}, {"special", true}, {"lstrip", false},
                         {"rstrip", false}, {"normalized", false}, {"single_word", false}});
    const nlohmann::json tokenizer = {
        {"version", "1.0"},
        {"added_tokens", added},
        {"normalizer", nullptr},
        {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", true}}},
        {"decoder", {{"type", "ByteLevel"}}},
        {"model", {{"type", "BPE"}, {"vocab", vocabulary}, {"merges", nlohmann::json::array()}}}};
    std::ofstream(folder / "tokenizer.json") << tokenizer.dump();
    const nlohmann::json configuration = {
        {"eos_token", "<|im_end|>"},
        {"pad_token", "<|endoftext|>"},
        {"chat_template",
         "{% for message in messages %}<|im_start|>{{ message.role }}\n{{ message.content }}<|im_end|>\n"
         "{% endfor %}{% if add_generation_prompt %}<|im_start|>assistant\n"
         "{% if enable_thinking is defined and enable_thinking is false %}<think>\n\n</think>\n\n{% endif %}"
         "{% endif %}"}};
    std::ofstream(folder / "tokenizer_config.json") << configuration.dump();
}

}  // namespace murmurline::testing

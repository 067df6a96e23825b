#pragma once

#include "Inference/Tokenizer/TokenId.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murmurline {

// A byte-level BPE tokenizer read from a Hugging Face "tokenizer.json": its vocabulary and
// merges, normalizer, pre-tokenizer split pattern and added tokens.
//
// Immutable once loaded: copies share the loaded tables, and every member may be called from
// any thread at the same time.
class Tokenizer {
public:
    // Throws TokenizerError when the file cannot be read or describes something unsupported.
    static Tokenizer fromFile(const std::filesystem::path& tokenizerJson);
    static Tokenizer fromJson(std::string_view tokenizerJson);

    // The token ids of UTF-8 `text`. Added tokens ("<|im_start|>", "<think>", …) written in
    // the text are recognised as themselves; everything between them is normalized,
    // pre-tokenized and merged. No beginning or end markers are added. Ill-formed UTF-8 does
    // not fail: the normalizer reads it as U+FFFD.
    std::vector<TokenId> encode(std::string_view text) const;

    // The text of `tokens`, with every sequence that is not valid UTF-8 replaced by U+FFFD.
    // Ids outside the vocabulary contribute nothing.
    std::string decode(std::span<const TokenId> tokens, bool skipSpecialTokens = false) const;

    // The raw bytes a token stands for (an added token's content); empty for an unknown id.
    // A token may end inside a UTF-8 sequence: see StreamingDetokenizer.
    std::string_view tokenBytes(TokenId token) const;

    // The id of an added token's content ("<|im_end|>") or of a vocabulary entry given as its
    // raw bytes; none when there is no such token.
    std::optional<TokenId> tokenId(std::string_view token) const;

    // Whether the token is an added token marked special (control tokens such as
    // "<|im_end|>"), which decoding can skip.
    bool isSpecial(TokenId token) const;

    // One more than the largest id the tokenizer knows.
    std::size_t vocabularySize() const;

    class Tables;

private:
    explicit Tokenizer(std::shared_ptr<const Tables> tables);

    std::shared_ptr<const Tables> tables_;
};

}  // namespace murmurline

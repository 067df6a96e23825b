#pragma once

#include "Inference/Tokenizer/TokenId.h"

#include <string>

namespace murmurline {

class Tokenizer;

// Turns generated tokens into text chunks as they arrive. A token can end in the middle of a
// multi-byte character (an emoji is often three tokens); those bytes are held back until the
// character is complete, so every chunk is valid UTF-8 and concatenating the chunks gives
// the same text as decoding all tokens at once.
//
// One instance per generation, used from one thread; the tokenizer must outlive it.
class StreamingDetokenizer {
public:
    explicit StreamingDetokenizer(const Tokenizer& tokenizer, bool skipSpecialTokens = false);

    // The text that became complete with `token`; often empty.
    std::string append(TokenId token);

    // The bytes still held back, each incomplete sequence as U+FFFD; the detokenizer is then
    // empty and can start over.
    std::string finish();

private:
    const Tokenizer& tokenizer_;
    bool skipSpecialTokens_;
    std::string pending_;
};

}  // namespace murmurline

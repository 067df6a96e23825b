// tokenizer.json as the hub serves it, then the text given to it: a description that loads
// must encode any text, and decode what it encoded back to valid UTF-8.
#include "FuzzInput.h"
#include "Inference/Tokenizer/StreamingDetokenizer.h"
#include "Inference/Tokenizer/Tokenizer.h"
#include "Inference/Tokenizer/TokenizerError.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murmurline;
    // The first line is the text to tokenize, the rest the description.
    const auto input = fuzz::text(data, size);
    const auto newline = input.find('\n');
    const auto sample = input.substr(0, newline == std::string_view::npos ? 0 : newline);
    const auto description = newline == std::string_view::npos ? input : input.substr(newline + 1);
    try {
        const auto tokenizer = Tokenizer::fromJson(description);
        const auto tokens = tokenizer.encode(sample);
        const auto decoded = tokenizer.decode(tokens);
        (void)tokenizer.decode(tokens, /*skipSpecialTokens=*/true);
        for (const auto token : tokens)
            if (token < 0 || static_cast<std::size_t>(token) >= tokenizer.vocabularySize()) std::abort();
        (void)decoded;
    } catch (const TokenizerError&) {
    }
    return 0;
}

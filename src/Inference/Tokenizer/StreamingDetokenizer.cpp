#include "Inference/Tokenizer/StreamingDetokenizer.h"

#include "Inference/Tokenizer/Tokenizer.h"
#include "Inference/Tokenizer/Utf8Repair.h"

namespace murmurline {

StreamingDetokenizer::StreamingDetokenizer(const Tokenizer& tokenizer, bool skipSpecialTokens)
    : tokenizer_(tokenizer), skipSpecialTokens_(skipSpecialTokens) {}

std::string StreamingDetokenizer::append(TokenId token) {
    if (skipSpecialTokens_ && tokenizer_.isSpecial(token)) return {};
    pending_.append(tokenizer_.tokenBytes(token));
    std::string text;
    const auto consumed = appendRepairedUtf8(text, pending_, /*holdIncompleteTail=*/true);
    pending_.erase(0, consumed);
    return text;
}

std::string StreamingDetokenizer::finish() {
    std::string text;
    appendRepairedUtf8(text, pending_, /*holdIncompleteTail=*/false);
    pending_.clear();
    return text;
}

}  // namespace murmurline

#pragma once

// A token picker for the benchmarks: it answers a polishing prompt with the very text it was
// asked to polish, then ends the turn, whatever the logits say. A model with random weights
// never ends an answer of its own accord, so without it every polish would run to its token
// budget and be rejected; with it, the prompt is prefilled and every answer token decoded
// through the real forward passes, costing what a real model's accepted answer would.
#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Inference/Qwen3/Qwen3LanguageModelRuntime.h"
#include "Transcription/PolishingPrompts.h"

namespace murmurline::testing {

// The text a prompt asks to have back, from the last user turn of a rendered Qwen3 chat: the
// part between the transcript's markers of a whole transcript's chunk, the part under the
// target heading of a streaming segment, or else the whole turn (the repetition-removal
// prompt is the text itself). The few-shot turns before it carry markers of their own, so
// only the last turn counts. None when the chat has no user turn.
inline std::optional<std::string> textToPolish(std::string_view chat) {
    constexpr std::string_view turnStart = "<|im_start|>user\n";
    constexpr std::string_view turnEnd = "<|im_end|>";
    const auto start = chat.rfind(turnStart);
    if (start == std::string_view::npos) return std::nullopt;
    std::string_view turn = chat.substr(start + turnStart.size());
    turn = turn.substr(0, turn.find(turnEnd));
    const auto between = [&](std::string_view begin, std::string_view end) -> std::optional<std::string> {
        const auto marker = turn.find(begin);
        if (marker == std::string_view::npos) return std::nullopt;
        const auto from = marker + begin.size() + 1;  // the line break after the marker
        const auto stop = turn.find(end, from);
        if (stop == std::string_view::npos) return std::nullopt;
        return std::string(turn.substr(from, stop - from));
    };
    if (auto chunk = between(PolishingPrompts::beginTranscriptLine,
                             std::string("\n").append(PolishingPrompts::endTranscriptLine)))
        return chunk;
    if (auto segment = between(PolishingPrompts::targetSegmentHeading,
                               std::string("\n\n").append(PolishingPrompts::followingContextHeading)))
        return segment;
    return std::string(turn);
}

// Picks the tokens of the text to polish, then the first stop token; a chat without a user
// turn is answered by the stop token alone.
inline Qwen3LanguageModelRuntime::TokenPickerFactory forcedAnswerPickers() {
    return [](const Tokenizer& tokenizer, std::span<const TokenId> prompt,
              std::span<const TokenId> stopTokens) -> TokenPicker {
        auto answer = std::make_shared<std::vector<TokenId>>();
        if (const auto text = textToPolish(tokenizer.decode(prompt))) *answer = tokenizer.encode(*text);
        if (!stopTokens.empty()) answer->push_back(stopTokens.front());
        auto next = std::make_shared<std::size_t>(0);
        return [answer, next](std::span<const float>) -> TokenId {
            if (answer->empty()) return 0;
            const TokenId token = (*answer)[std::min(*next, answer->size() - 1)];
            ++*next;
            return token;
        };
    };
}

}  // namespace murmurline::testing

#pragma once

#include <string>
#include <string_view>

#include "Support/ScriptedLanguageModelRuntime.h"
#include "Transcription/PolishingPrompts.h"

namespace murmurline {

// Answers a polishing call with the very text it asks to polish (the target segment of a
// streaming prompt, the transcript of a chunk prompt, the whole message of a recovery call):
// an answer every acceptance rule takes.
struct EchoingResponder {
    static bool contains(std::string_view text, std::string_view part) {
        return text.find(part) != std::string_view::npos;
    }
    static bool isStreaming(const ScriptedLanguageModelRuntime::Call& call) {
        return contains(call.userPrompt(), PolishingPrompts::targetSegmentHeading);
    }
    static bool isRecovery(const ScriptedLanguageModelRuntime::Call& call) {
        return call.systemPrompt() == PolishingPrompts::repetitionRemovalSystemPrompt;
    }
    static std::string between(const std::string& text, const std::string& start,
                               const std::string& end) {
        const auto from = text.find(start);
        if (from == std::string::npos) return {};
        const auto begin = from + start.size();
        return text.substr(begin, text.find(end, begin) - begin);
    }
    static std::string source(const ScriptedLanguageModelRuntime::Call& call) {
        const std::string& prompt = call.userPrompt();
        if (isStreaming(call))
            return between(prompt, std::string(PolishingPrompts::targetSegmentHeading) + "\n",
                           "\n\n" + std::string(PolishingPrompts::followingContextHeading));
        if (contains(prompt, PolishingPrompts::beginTranscriptLine))
            return between(prompt, std::string(PolishingPrompts::beginTranscriptLine) + "\n",
                           "\n" + std::string(PolishingPrompts::endTranscriptLine));
        return prompt;
    }
    std::string operator()(const ScriptedLanguageModelRuntime::Call& call) const { return source(call); }
};

}  // namespace murmurline

#pragma once

#include <string>
#include <string_view>

#include "Concurrency/Timestamp.h"

namespace murmurline {

// The diagnostics of one language-model call: what was asked, what came back, how long it
// took and what became of the answer. Kept in memory only.
struct PostProcessingCallRecord {
    enum class Stage { streaming, standalone, fallbackChunk, recovery };
    enum class Outcome { accepted, contextLeaked, projectionRejected, recoveryRejected };

    Stage stage = Stage::standalone;
    Outcome outcome = Outcome::accepted;
    int sourceWordCount = 0;
    int promptTokenCount = 0;
    int reusedPromptTokenCount = 0;
    int generatedTokenCount = 0;
    double promptSeconds = 0;
    double generationSeconds = 0;
    Timestamp startedAt{};
    Timestamp finishedAt{};
    std::string source;
    // The cleaned candidate, before any acceptance rule.
    std::string output;

    static constexpr std::string_view rawValue(Stage stage) {
        switch (stage) {
        case Stage::streaming: return "streaming";
        case Stage::standalone: return "standalone";
        case Stage::fallbackChunk: return "fallbackChunk";
        case Stage::recovery: return "recovery";
        }
        return {};
    }
    static constexpr std::string_view rawValue(Outcome outcome) {
        switch (outcome) {
        case Outcome::accepted: return "accepted";
        case Outcome::contextLeaked: return "contextLeaked";
        case Outcome::projectionRejected: return "projectionRejected";
        case Outcome::recoveryRejected: return "recoveryRejected";
        }
        return {};
    }

    friend bool operator==(const PostProcessingCallRecord&, const PostProcessingCallRecord&) = default;
};

}  // namespace murmurline

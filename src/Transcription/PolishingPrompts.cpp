#include "Transcription/PolishingPrompts.h"

namespace murmurline {

std::string PolishingPrompts::chunkPrompt(std::string_view chunk) {
    std::string prompt;
    prompt.reserve(chunkInstruction.size() + chunk.size() + 96);
    prompt.append(chunkInstruction).append("\n\n").append(beginTranscriptLine).append("\n");
    prompt.append(chunk);
    prompt.append("\n").append(endTranscriptLine);
    return prompt;
}

std::string PolishingPrompts::streamingPrompt(std::string_view segment,
                                              std::string_view precedingContext,
                                              std::string_view followingContext) {
    // Only a context without any characters is absent; white space is what the speaker left.
    const auto orPlaceholder = [](std::string_view context) {
        return context.empty() ? emptyContextPlaceholder : context;
    };
    std::string prompt;
    prompt.reserve(streamingInstruction.size() + segment.size() + precedingContext.size() +
                   followingContext.size() + 160);
    prompt.append(streamingInstruction).append("\n\n");
    prompt.append(precedingContextHeading).append("\n").append(orPlaceholder(precedingContext));
    prompt.append("\n\n").append(targetSegmentHeading).append("\n").append(segment);
    prompt.append("\n\n").append(followingContextHeading).append("\n").append(orPlaceholder(followingContext));
    return prompt;
}

}  // namespace murmurline

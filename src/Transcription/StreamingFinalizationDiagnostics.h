#pragma once

#include <optional>
#include <string_view>

namespace murmurline {

// How the streaming polisher produced a recording's final text.
struct StreamingFinalizationDiagnostics {
    enum class Strategy { notApplicable, anchoredRanges, wholeTranscript };
    // Why the anchored path was not taken.
    enum class FullPassReason {
        postProcessingDisabled,
        noCompletedSegments,
        streamingSegmentFailure,
        noSafeAnchors,
        rangePolishingFailure,
        reconciledCandidateRejected,
    };

    Strategy strategy = Strategy::notApplicable;
    std::optional<FullPassReason> fullPassReason;
    int completedSegmentCount = 0;
    int reusedSegmentCount = 0;
    int reusedWordCount = 0;
    int reprocessedWordCount = 0;
    int reprocessedRangeCount = 0;

    static constexpr std::string_view rawValue(Strategy strategy) {
        switch (strategy) {
        case Strategy::notApplicable: return "notApplicable";
        case Strategy::anchoredRanges: return "anchoredRanges";
        case Strategy::wholeTranscript: return "wholeTranscript";
        }
        return {};
    }
    static constexpr std::string_view rawValue(FullPassReason reason) {
        switch (reason) {
        case FullPassReason::postProcessingDisabled: return "postProcessingDisabled";
        case FullPassReason::noCompletedSegments: return "noCompletedSegments";
        case FullPassReason::streamingSegmentFailure: return "streamingSegmentFailure";
        case FullPassReason::noSafeAnchors: return "noSafeAnchors";
        case FullPassReason::rangePolishingFailure: return "rangePolishingFailure";
        case FullPassReason::reconciledCandidateRejected: return "reconciledCandidateRejected";
        }
        return {};
    }

    friend bool operator==(const StreamingFinalizationDiagnostics&,
                           const StreamingFinalizationDiagnostics&) = default;
};

}  // namespace murmurline

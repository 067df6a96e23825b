#include "Transcription/StreamingEmissionTracker.h"

#include <type_traits>
#include <variant>

#include "Text/Unicode.h"
#include "Transcription/StreamingTranscriptPolicy.h"
#include "Transcription/StreamingTranscriptReconciler.h"

namespace murmurline {

std::vector<StreamingStableRange> StreamingEmissionTracker::newRanges(std::string_view prefix) {
    const std::string_view trimmedPrefix = Unicode::trimmed(prefix);
    if (trimmedPrefix.empty()) return {};

    const auto plan = StreamingTranscriptReconciler::anchoredPlan(trimmedPrefix, emittedSegments_);
    if (!plan) {
        emittedSegments_ = StreamingTranscriptPolicy::sentenceSegments(trimmedPrefix);
        return {StreamingStableRange{std::string(trimmedPrefix), {}, {}}};
    }

    std::vector<std::string> emitted;
    std::vector<StreamingStableRange> ranges;
    for (const auto& piece : plan->pieces) {
        std::visit(
            [&](const auto& value) {
                using Piece = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<Piece, StreamingTranscriptReconciler::AnchoredPlan::ReusedSegment>) {
                    emitted.push_back(emittedSegments_[value.index]);
                } else {
                    ranges.push_back({value.source, value.precedingContext, value.followingContext});
                    for (auto& segment : StreamingTranscriptPolicy::sentenceSegments(value.source))
                        emitted.push_back(std::move(segment));
                }
            },
            piece);
    }
    emittedSegments_ = std::move(emitted);
    return ranges;
}

}  // namespace murmurline

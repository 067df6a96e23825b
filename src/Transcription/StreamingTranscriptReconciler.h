#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Text/WordRuns.h"

namespace murmurline {

// Finds segments handled earlier, word for word, inside a newer transcript of the same
// recording, and describes the newer transcript as an ordered plan of reused segments and
// unprocessed ranges. A segment is reused only where it still stands as a whole sentence.
// Stateless.
class StreamingTranscriptReconciler {
public:
    StreamingTranscriptReconciler() = delete;

    // A word: a maximal run of letters and numbers, compared by its lower-case form only, so
    // punctuation, spacing and letter case never prevent a match.
    using Word = WordRuns::Run;

    // An earlier segment found in the newer transcript, covering final words
    // [firstWord, endWord).
    struct Anchor {
        std::size_t segmentIndex = 0;
        std::size_t firstWord = 0;
        std::size_t endWord = 0;
    };

    struct AnchoredPlan {
        // The earlier segment with that index stands here; it covered that many words.
        // Text of the transcript without any word that lies next to it and belongs to no other
        // piece (an emoji after the last sentence, an opening quotation mark between two
        // reused sentences) travels with it: the assembly puts `leadingText` before the
        // segment's text and `trailingText` after it, white space included.
        struct ReusedSegment {
            std::size_t index = 0;
            std::size_t sourceWordCount = 0;
            std::string leadingText;
            std::string trailingText;
            friend bool operator==(const ReusedSegment&, const ReusedSegment&) = default;
        };
        // Text of the newer transcript not covered by an earlier segment, with up to 320
        // characters of context on each side.
        struct UnprocessedRange {
            std::string source;
            std::string precedingContext;
            std::string followingContext;
            std::size_t wordCount = 0;
            friend bool operator==(const UnprocessedRange&, const UnprocessedRange&) = default;
        };
        using Piece = std::variant<ReusedSegment, UnprocessedRange>;

        std::vector<Piece> pieces;
        std::size_t reusedSegmentCount = 0;
        std::size_t reusedWordCount = 0;
        std::size_t reprocessedWordCount = 0;
        std::size_t reprocessedRangeCount = 0;
    };

    // Segments with fewer words than this are anchored only where the scan expects them.
    static constexpr std::size_t minimumWordsForUniqueAnchor = 4;

    static std::vector<Word> words(std::string_view text);

    // The plan, or nullopt when the transcript has no words, nothing was processed, or no
    // processed segment can be anchored.
    static std::optional<AnchoredPlan> anchoredPlan(std::string_view finalTranscript,
                                                    const std::vector<std::string>& processedSegments);
};

}  // namespace murmurline

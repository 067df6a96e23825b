#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Transcription/StreamingStableRange.h"

namespace murmurline {

// Remembers the sentence segments one streaming recognition has handed out and turns each
// newer committed prefix into the ranges not handed out before.
class StreamingEmissionTracker {
public:
    // The ranges of `prefix` that are not anchored to an earlier emission; the tracker then
    // holds the sentence segments of `prefix`, earlier emissions that still anchor keeping
    // their own text.
    std::vector<StreamingStableRange> newRanges(std::string_view prefix);

    const std::vector<std::string>& emittedSegments() const { return emittedSegments_; }

private:
    std::vector<std::string> emittedSegments_;
};

}  // namespace murmurline

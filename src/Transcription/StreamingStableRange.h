#pragma once

#include <string>

namespace murmurline {

// A stable stretch of the live transcript, handed from the streaming recognition to the
// streaming polisher with the text around it as context.
struct StreamingStableRange {
    std::string source;
    // Up to 320 characters of transcript before the stretch; empty for the first emission.
    std::string precedingContext;
    // Up to 320 characters after it; empty when it reaches the end of the committed prefix.
    std::string followingContext;

    friend bool operator==(const StreamingStableRange&, const StreamingStableRange&) = default;
};

}  // namespace murmurline

#pragma once

#include "Concurrency/Timestamp.h"

#include <string_view>

namespace murmurline {

// The timing of one recognition pass of a streaming recognition, for an observer.
struct StreamingCheckpointEvent {
    enum class Kind { checkpoint, finalPass };

    Kind kind = Kind::checkpoint;
    // Audio gathered when the pass began; 0 without audio.
    double audioSeconds = 0;
    // How long the pass took (recognition, and cleanup for a checkpoint).
    double transcriptionSeconds = 0;
    Timestamp startedAt;
    Timestamp finishedAt;

    static constexpr std::string_view rawValue(Kind kind) {
        return kind == Kind::checkpoint ? "checkpoint" : "finalPass";
    }

    friend bool operator==(const StreamingCheckpointEvent&, const StreamingCheckpointEvent&) = default;
};

}  // namespace murmurline

#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace murmurline {

// A finished recording as the recorder hands it over: the caller owns the file from here on
// and deletes it once the recording has been processed.
struct AudioRecording {
    std::filesystem::path fileURL;
    // Frames written ÷ 16,000, at the moment the stop completed or timed out.
    double duration = 0;
    // True when the capture stopped cleanly within the stop time-out, with every buffer
    // written and the file closed; false when the time-out won.
    bool isComplete = false;
    // Set when a buffer could not be written: the file is shorter than the recording, and
    // reading it back must fail with this text rather than recognize part of the dictation.
    std::optional<std::string> fileError;

    friend bool operator==(const AudioRecording&, const AudioRecording&) = default;
};

}  // namespace murmurline

#pragma once

#include <string>

#include "Transcription/StreamingFinalizationDiagnostics.h"

namespace murmurline {

// What the live pipeline and the batch path hand to the dictation controller.
struct LiveDictationResult {
    // The recognizer's text after cleanup, unpolished.
    std::string rawTranscript;
    // The text to insert: polished when polishing succeeded, else the raw transcript.
    std::string transcript;
    StreamingFinalizationDiagnostics finalizationDiagnostics;

    friend bool operator==(const LiveDictationResult&, const LiveDictationResult&) = default;
};

}  // namespace murmurline

#pragma once

#include "System/TextInsertionResult.h"

#include <string>
#include <utility>

namespace murmurline {

// Drives one dictation from the start of a recording to the text in the focused application.
class DictationController {
public:
    enum class RecordingMode {
        gesturePending,  // the key is down and tap-or-hold is not decided yet
        pushToTalk,      // held past the reveal delay; releasing it accepts
        continuous,      // hands-free; the next press accepts, Escape discards
    };

    // The published phase, equal by case and payload.
    struct Phase {
        enum class Kind { recording, processing, success, failure, idle };

        Kind kind = Kind::idle;
        RecordingMode mode = RecordingMode::gesturePending;       // recording, processing
        TextInsertionResult insertion = TextInsertionResult::pasted;  // success
        std::string message;                                       // failure

        static Phase recording(RecordingMode mode) { return {Kind::recording, mode, {}, {}}; }
        static Phase processing(RecordingMode mode) { return {Kind::processing, mode, {}, {}}; }
        static Phase success(TextInsertionResult result) { return {Kind::success, {}, result, {}}; }
        static Phase failure(std::string message) { return {Kind::failure, {}, {}, std::move(message)}; }
        static Phase idle() { return {}; }

        bool operator==(const Phase& other) const {
            if (kind != other.kind) return false;
            switch (kind) {
                case Kind::recording:
                case Kind::processing: return mode == other.mode;
                case Kind::success: return insertion == other.insertion;
                case Kind::failure: return message == other.message;
                case Kind::idle: return true;
            }
            return true;
        }
    };
};

}  // namespace murmurline

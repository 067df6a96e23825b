#pragma once

#include "Background/FnKeyTransition.h"

namespace murmurline {

// What the keyboard tells the dictation controller: the trigger key changed state, or Escape
// was pressed while a hands-free recording may be discarded.
struct DictationShortcutEvent {
    enum class Kind { fn, discardContinuousRecording };

    Kind kind = Kind::fn;
    FnKeyTransition transition;  // fn only

    static DictationShortcutEvent fn(FnKeyTransition transition) { return {Kind::fn, transition}; }
    static DictationShortcutEvent discardContinuousRecording() {
        return {Kind::discardContinuousRecording, {}};
    }

    bool operator==(const DictationShortcutEvent& other) const {
        return kind == other.kind && (kind != Kind::fn || transition == other.transition);
    }
};

}  // namespace murmurline

#pragma once

#include "Background/FnKeyTransition.h"

namespace murmurline {

// What the keyboard tells the dictation controller: the trigger key changed state, Escape
// was pressed while a hands-free recording may be discarded, or another key was pressed while
// the trigger key was held, which made the hold a shortcut that other applications were given.
struct DictationShortcutEvent {
    enum class Kind { fn, discardContinuousRecording, fnChord };

    Kind kind = Kind::fn;
    FnKeyTransition transition;  // fn only

    static DictationShortcutEvent fn(FnKeyTransition transition) { return {Kind::fn, transition}; }
    static DictationShortcutEvent discardContinuousRecording() {
        return {Kind::discardContinuousRecording, {}};
    }
    static DictationShortcutEvent fnChord() { return {Kind::fnChord, {}}; }

    bool operator==(const DictationShortcutEvent& other) const {
        return kind == other.kind && (kind != Kind::fn || transition == other.transition);
    }
};

}  // namespace murmurline

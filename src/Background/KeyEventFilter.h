#pragma once

#include "Background/DictationShortcutEvent.h"
#include "Background/EscapeKeyCaptureDetector.h"
#include "Background/FnKeyTransitionDetector.h"
#include "Platform/KeyboardEventTap.h"

#include <optional>

namespace murmurline {

// The decisions of the keyboard watch, apart from any thread or device: which key events are
// kept from other applications and which become dictation shortcut events.
//
// A trigger key that other applications use as a modifier (Right Control) is theirs again as
// soon as another key goes down while it is held: that key is passed on after the trigger's
// press, as if the trigger had never been kept, the rest of the hold passes untouched, and
// the controller hears of the chord so that it drops the recording the press began.
class KeyEventFilter {
public:
    using KeyEvent = KeyboardEventTap::KeyEvent;
    using Verdict = KeyboardEventTap::Verdict;

    struct Outcome {
        Verdict verdict = Verdict::pass;
        std::optional<DictationShortcutEvent> event;
        bool reenableTap = false;

        bool operator==(const Outcome&) const = default;
    };

    explicit KeyEventFilter(int triggerKeyCode)
        : triggerKeyCode_(triggerKeyCode), passesChords_(KeyboardEventTap::isModifierKey(triggerKeyCode)) {}

    Outcome process(const KeyEvent& event);

    // The tap chose another trigger key (a keyboard sent KEY_FN): the old one's state is
    // forgotten, and the old key becomes an ordinary key.
    void setTriggerKeyCode(int keyCode);

    // Forgets a press whose release never arrived, so that the next key-down reports a press.
    void resetFnKeyState() { detector_.wasPressed = false; }
    void setEscapeCaptureEnabled(bool enabled) { escapeCaptureEnabled_ = enabled; }
    // While stopping, a tap that lost the keyboard is left disabled.
    void setStopping(bool stopping) { stopping_ = stopping; }

    int triggerKeyCode() const { return triggerKeyCode_; }
    const FnKeyTransitionDetector& detector() const { return detector_; }
    const EscapeKeyCaptureDetector& escapeDetector() const { return escapeDetector_; }
    // The trigger key held now has been handed to other applications with a chord.
    bool isPassingTriggerHold() const { return passingTriggerHold_; }

private:
    Outcome processTriggerKey(const KeyEvent& event);
    Outcome processEscape(const KeyEvent& event);
    bool startsChord(const KeyEvent& event) const;

    int triggerKeyCode_;
    bool passesChords_;
    bool passingTriggerHold_ = false;
    FnKeyTransitionDetector detector_;
    EscapeKeyCaptureDetector escapeDetector_;
    bool escapeCaptureEnabled_ = false;
    bool stopping_ = false;
};

}  // namespace murmurline

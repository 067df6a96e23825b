#include "Background/KeyEventFilter.h"

namespace murmurline {

KeyEventFilter::Outcome KeyEventFilter::process(const KeyEvent& event) {
    switch (event.kind) {
        case KeyEvent::Kind::tapDisabledByTimeout:
        case KeyEvent::Kind::tapDisabledByUserInput:
            return {Verdict::pass, std::nullopt, !stopping_};
        case KeyEvent::Kind::keyDown:
        case KeyEvent::Kind::keyUp:
        case KeyEvent::Kind::flagsChanged:
            break;
    }
    if (event.keyCode == triggerKeyCode_) return processTriggerKey(event);
    if (startsChord(event)) {
        passingTriggerHold_ = true;
        return {Verdict::passAfterTriggerPress, DictationShortcutEvent::fnChord(), false};
    }
    if (event.keyCode == KeyboardEventTap::escapeKeyCode) return processEscape(event);
    return {};
}

void KeyEventFilter::setTriggerKeyCode(int keyCode) {
    triggerKeyCode_ = keyCode;
    passesChords_ = KeyboardEventTap::isModifierKey(keyCode);
    passingTriggerHold_ = false;
    detector_.wasPressed = false;
}

// A new press of another key while the trigger is held, unless it is an Escape that capture
// takes. Repeats of a key held since before the trigger went down start nothing.
bool KeyEventFilter::startsChord(const KeyEvent& event) const {
    if (!passesChords_ || !detector_.wasPressed || passingTriggerHold_) return false;
    if (event.kind != KeyEvent::Kind::keyDown || event.autorepeat) return false;
    const bool escapeTaken = event.keyCode == KeyboardEventTap::escapeKeyCode &&
                             (escapeCaptureEnabled_ || escapeDetector_.isCapturingPress);
    return !escapeTaken;
}

KeyEventFilter::Outcome KeyEventFilter::processTriggerKey(const KeyEvent& event) {
    const bool down = event.kind == KeyEvent::Kind::flagsChanged ? event.modifierFlag
                                                                 : event.kind == KeyEvent::Kind::keyDown;
    // A first key-down (not a repeat) means the key was up a moment ago, whatever was last
    // reported: its release was lost (a dropped event buffer), and this is a new press.
    const bool freshPress = event.kind == KeyEvent::Kind::keyDown && !event.autorepeat;
    // A hold given away with a chord is other applications' until its release, which they
    // must see too: their trigger went down with the chord.
    if (passingTriggerHold_) {
        if (down) return {Verdict::pass, std::nullopt, false};
        passingTriggerHold_ = false;
        detector_.wasPressed = false;
        return {Verdict::pass, DictationShortcutEvent::fn(FnKeyTransition::released(event.timestamp)), false};
    }
    Outcome outcome{Verdict::consume, std::nullopt, false};
    if (down != detector_.wasPressed || (down && freshPress)) {
        detector_.wasPressed = down;
        outcome.event = DictationShortcutEvent::fn(down ? FnKeyTransition::pressed(event.timestamp)
                                                        : FnKeyTransition::released(event.timestamp));
    }
    return outcome;
}

KeyEventFilter::Outcome KeyEventFilter::processEscape(const KeyEvent& event) {
    if (event.kind == KeyEvent::Kind::keyUp) {
        if (!escapeDetector_.isCapturingPress) return {};
        escapeDetector_.isCapturingPress = false;
        return {Verdict::consume, std::nullopt, false};
    }
    if (event.kind != KeyEvent::Kind::keyDown) return {};
    if (escapeDetector_.isCapturingPress) return {Verdict::consume, std::nullopt, false};
    if (!escapeCaptureEnabled_) return {};
    escapeDetector_.isCapturingPress = true;
    if (event.autorepeat) return {Verdict::consume, std::nullopt, false};
    return {Verdict::consume, DictationShortcutEvent::discardContinuousRecording(), false};
}

}  // namespace murmurline

#pragma once

#include "Background/DictationShortcutEvent.h"
#include "Background/EscapeKeyCaptureDetector.h"
#include "Background/FnKeyTransitionDetector.h"
#include "Platform/KeyboardEventTap.h"

#include <optional>

namespace murmurline {

// The decisions of the keyboard watch, apart from any thread or device: which key events are
// kept from other applications and which become dictation shortcut events.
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

    explicit KeyEventFilter(int triggerKeyCode) : triggerKeyCode_(triggerKeyCode) {}

    Outcome process(const KeyEvent& event);

    // Forgets a press whose release never arrived, so that the next key-down reports a press.
    void resetFnKeyState() { detector_.wasPressed = false; }
    void setEscapeCaptureEnabled(bool enabled) { escapeCaptureEnabled_ = enabled; }
    // While stopping, a tap that lost the keyboard is left disabled.
    void setStopping(bool stopping) { stopping_ = stopping; }

    int triggerKeyCode() const { return triggerKeyCode_; }
    const FnKeyTransitionDetector& detector() const { return detector_; }
    const EscapeKeyCaptureDetector& escapeDetector() const { return escapeDetector_; }

private:
    Outcome processTriggerKey(const KeyEvent& event);
    Outcome processEscape(const KeyEvent& event);

    int triggerKeyCode_;
    FnKeyTransitionDetector detector_;
    EscapeKeyCaptureDetector escapeDetector_;
    bool escapeCaptureEnabled_ = false;
    bool stopping_ = false;
};

}  // namespace murmurline

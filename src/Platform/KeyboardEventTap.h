#pragma once

#include "Concurrency/Timestamp.h"
#include "Platform/TriggerKeyState.h"

#include <functional>
#include <string>
#include <string_view>

namespace murmurline {

// A system-wide watch over the keyboard that may keep chosen key events from every other
// application. Key codes are on the Linux input-event scale (KEY_ESC is 1).
//
// Threading: `open` and `run` are called on the tap's own thread or before it starts; `stop`,
// `setEscapeCaptureEnabled` and `isTriggerKeyDown` from any thread. The filter runs on the tap's
// thread and must never wait: while it runs, the user's keystrokes are held.
class KeyboardEventTap : public TriggerKeyState {
public:
    static constexpr int escapeKeyCode = 1;
    // The preference that overrides the trigger key: an evdev key name such as "KEY_F13".
    static constexpr std::string_view triggerKeyPreference = "triggerKey";

    struct KeyEvent {
        enum class Kind {
            keyDown,
            keyUp,
            flagsChanged,  // a modifier changed; `modifierFlag` is its new state
            tapDisabledByTimeout,
            tapDisabledByUserInput,  // the watch lost its hold on the keyboard
        };

        Kind kind = Kind::keyDown;
        int keyCode = 0;
        bool autorepeat = false;
        bool modifierFlag = false;
        Timestamp timestamp{};
    };

    enum class Verdict {
        pass,
        consume,
        // Pass the key on after a press of the trigger key, which was kept back so far: the
        // user is typing a shortcut with the trigger as its modifier.
        passAfterTriggerPress,
    };
    using Filter = std::function<Verdict(const KeyEvent&)>;

    // Control, Shift, Alt and Super, left and right: keys that other applications combine
    // with others, so that a trigger among them must pass its chords on.
    static bool isModifierKey(int keyCode);

    // Opens the keyboards. False with the reason in `whyNot` when this tap cannot run here.
    virtual bool open(std::string& whyNot) = 0;
    // Delivers events to `filter` until `stop`; closes everything it opened before returning.
    virtual void run(const Filter& filter) = 0;
    // Ends `run`, or makes a later `run` return at once. Never waits for the tap's thread.
    virtual void stop() = 0;
    // Takes the keyboard again after a `tapDisabled…` event; called from the filter's thread.
    virtual void reenable() = 0;
    // False when verdicts are advisory and consumed keys still reach other applications.
    virtual bool canConsume() const = 0;
    // The key that starts dictation, known once `open` succeeded.
    virtual int triggerKeyCode() const = 0;
    // A tap that consumes by grabbing keys in advance needs to know when Escape is wanted.
    virtual void setEscapeCaptureEnabled(bool) {}
    // A short name for log lines ("evdev", "X11").
    virtual std::string name() const = 0;
};

}  // namespace murmurline

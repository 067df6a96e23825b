#pragma once

#include <string_view>

namespace murmurline {

// Synthesized keyboard input into the focused application. Used on the main thread.
class KeyEventPoster {
public:
    // The keys that paste into a window. Terminals use Control+V for themselves; the classic
    // X terminals (xterm, urxvt) paste only the primary selection, on Shift+Insert.
    enum class PasteKeys { controlV, controlShiftV, shiftInsert };

    virtual ~KeyEventPoster() = default;

    // Whether this process may post keyboard events at all (on macOS, accessibility access).
    virtual bool mayPostKeyEvents() const = 0;

    // The keys the focused window pastes with, as far as the desktop tells: Control+V where
    // it cannot.
    virtual PasteKeys pasteKeysForFocusedWindow() const = 0;

    // Sends `keys` to the focused window, with the key for "v" in the current layout. Keys
    // the user still holds are released first and restored after. False when the events
    // could not be created or posted.
    virtual bool postPaste(PasteKeys keys) = 0;

    // "Control+V", "Control+Shift+V", "Shift+Insert": for log lines.
    static std::string_view describe(PasteKeys keys) {
        switch (keys) {
        case PasteKeys::controlV: return "Control+V";
        case PasteKeys::controlShiftV: return "Control+Shift+V";
        case PasteKeys::shiftInsert: return "Shift+Insert";
        }
        return "Control+V";
    }
};

}  // namespace murmurline

#pragma once

namespace murmurline {

// Synthesized keyboard input into the focused application. Used on the main thread.
class KeyEventPoster {
public:
    virtual ~KeyEventPoster() = default;

    // Whether this process may post keyboard events at all (on macOS, accessibility access).
    virtual bool mayPostKeyEvents() const = 0;

    // Sends the paste command to the focused window: on Linux Control+V, with the key for "v"
    // in the current layout, or Control+Shift+V where the focused window is a terminal. Keys
    // the user still holds are released first and restored after. False when the events
    // could not be created or posted.
    virtual bool postPaste() = 0;
};

}  // namespace murmurline

#pragma once

#include "Platform/KeyEventPoster.h"
#include "Platform/Linux/X11Display.h"

#include <string_view>

namespace murmurline {

// Synthesized key presses through the XTest extension, as if typed on the keyboard. Without
// an X11 display (a Wayland session without XWayland) nothing may be posted. GUI thread
// only, on Qt's connection.
class XTestKeyEventPoster final : public KeyEventPoster {
public:
    explicit XTestKeyEventPoster(Display* display);

    bool mayPostKeyEvents() const override;
    // By the focused window's WM_CLASS: Shift+Insert into xterm and urxvt, Control+Shift+V
    // into the other terminals, whose Control+V means something else, Control+V elsewhere.
    PasteKeys pasteKeysForFocusedWindow() const override;
    bool postPaste(PasteKeys keys) override;

    // The keys a window of this WM_CLASS name pastes with.
    static PasteKeys pasteKeysForClass(std::string_view name);

private:
    Display* display_;
};

}  // namespace murmurline

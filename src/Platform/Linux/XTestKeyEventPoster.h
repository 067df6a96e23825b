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
    // Control+V, or Control+Shift+V into a terminal, whose Control+V means something else.
    bool postPaste() override;

    // Whether a window of this WM_CLASS name is a terminal emulator.
    static bool isTerminalClass(std::string_view name);

private:
    Display* display_;
};

}  // namespace murmurline

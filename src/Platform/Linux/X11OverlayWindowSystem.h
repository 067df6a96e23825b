#pragma once

#include "Platform/OverlayWindowSystem.h"

#include <memory>

namespace murmurline {

// The overlay's window on X11: EWMH states and WM_HINTS for placement and focus, the XFixes
// input shape for click-through, the compositing manager's selection for translucency. It
// talks to the display through a connection of its own, so it needs nothing of the toolkit
// that created the window. Without a display every operation does nothing.
class X11OverlayWindowSystem final : public OverlayWindowSystem {
public:
    X11OverlayWindowSystem();
    ~X11OverlayWindowSystem() override;

    void prepareOverlay(WindowId window) override;
    void orderFront(WindowId window) override;
    void setPassesMouseThrough(WindowId window, bool passes) override;
    bool isCompositing() const override;
    // The EWMH active window (else the server's focus), climbed to the client's window.
    std::optional<Frame> focusedWindowFrame() const override;

private:
    struct Connection;
    std::unique_ptr<Connection> connection_;
};

}  // namespace murmurline

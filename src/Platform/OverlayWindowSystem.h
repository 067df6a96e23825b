#pragma once

#include <cstdint>
#include <optional>

namespace murmurline {

// What the overlay needs of the desktop's window system beyond a plain frameless window: a
// window that never takes the keyboard from the application being dictated into, stays above
// it on every desktop, and lets clicks through to it.
class OverlayWindowSystem {
public:
    using WindowId = std::uint64_t;

    virtual ~OverlayWindowSystem() = default;

    // Once, before the window is first shown: it never takes input focus, is present on every
    // desktop, stays above normal windows and is left out of task bars and pagers.
    virtual void prepareOverlay(WindowId window) = 0;
    // After each showing: brings it to the front without activating it, and asks the window
    // manager again for the states it may have dropped while the window was hidden.
    virtual void orderFront(WindowId window) = 0;
    // True: clicks on the window reach the windows below it. Changes the window in place.
    virtual void setPassesMouseThrough(WindowId window, bool passes) = 0;
    // Whether translucent windows are composited; without it they show black where clear.
    virtual bool isCompositing() const = 0;

    // A window's place on the desktop, in the coordinates of the whole desktop.
    struct Frame {
        int x = 0, y = 0, width = 0, height = 0;
    };
    // Where the window with the keyboard focus is: the window the user works in. Absent when
    // the desktop does not say (Wayland) or no window has the focus.
    virtual std::optional<Frame> focusedWindowFrame() const = 0;
};

}  // namespace murmurline

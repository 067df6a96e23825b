#pragma once

#include "Platform/Linux/X11Display.h"

namespace murmurline::x11 {

// Asks the window manager to move the top-level window `window` to the desktop in view
// (`_NET_CURRENT_DESKTOP`), so that reopening a window brings it to the user rather than
// the user to it. Does nothing without an EWMH window manager, for a window on every
// desktop, or for one already there.
void moveToCurrentDesktop(Display* display, unsigned long window);

}  // namespace murmurline::x11

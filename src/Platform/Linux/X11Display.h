#pragma once

// Xlib's display type, declared without Xlib's headers (their macros break Qt's).
typedef struct _XDisplay Display;

namespace murmurline {

// The Xlib connection of the running Qt application, or null when it has none: another
// platform plugin (Wayland, offscreen) or no Qt application at all. Our X11 services share
// it rather than opening a second one. GUI thread only.
Display* qtX11Display();

}  // namespace murmurline

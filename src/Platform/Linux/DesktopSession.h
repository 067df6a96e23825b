#pragma once

#include <optional>
#include <string>

namespace murmurline {

// The kind of graphical session this process was started in, which decides the desktop
// services it uses. A Wayland compositor tells an X11 client neither the keys typed into
// other applications nor which window has the focus, and takes synthesized X11 input only
// for X11 clients; there the trigger key is read from evdev and the paste typed by a uinput
// keyboard, while the windows and the clipboard still go through XWayland.
enum class DesktopSession {
    x11,
    waylandWithXWayland,
    // No X11 server beside the compositor: the application's windows cannot be drawn.
    waylandOnly,
    none,
};

struct SessionEnvironment {
    std::optional<std::string> sessionType;     // XDG_SESSION_TYPE
    std::optional<std::string> waylandDisplay;  // WAYLAND_DISPLAY
    std::optional<std::string> x11Display;      // DISPLAY

    // This process's environment.
    static SessionEnvironment current();
};

// The declared session type holds where it names one (a compositor nested in an X11 session
// sets WAYLAND_DISPLAY without making the session a Wayland one); otherwise the displays
// that are set decide, Wayland first. An empty variable counts as unset.
DesktopSession desktopSession(const SessionEnvironment& environment);
DesktopSession currentDesktopSession();

// Whether the application's windows, clipboard and overlay go through an X11 server (Qt's
// xcb platform): on X11 and through XWayland.
bool drawsThroughX11(DesktopSession session);
// Whether global keys, the focused window and synthesized input are out of X11's reach.
bool isWayland(DesktopSession session);

}  // namespace murmurline

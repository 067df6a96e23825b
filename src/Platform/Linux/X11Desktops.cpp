/*
 * Compares the window's desktop with the current one and, unless the window is already in view,
 * sends a request to move it.
 */
#include "Platform/Linux/X11Desktops.h"

#include "Platform/Linux/X11Properties.h"

namespace murmurline::x11 {
namespace {

// `_NET_WM_DESKTOP`'s value for a window on every desktop.
constexpr unsigned long allDesktops = 0xFFFFFFFF;

}  // namespace

void moveToCurrentDesktop(Display* display, unsigned long window) {
    if (display == nullptr || window == 0) return;
    ErrorTrap trap(display);
    const Window root = DefaultRootWindow(display);
    const auto current = firstLong(display, root, "_NET_CURRENT_DESKTOP", XA_CARDINAL);
    if (!current) return;
    const auto desktop = firstLong(display, window, "_NET_WM_DESKTOP", XA_CARDINAL);
    // A window without the property is not known to be in view, so the request still goes out.
    if (desktop && (*desktop == *current || *desktop == allDesktops)) return;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom(display, "_NET_WM_DESKTOP");
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(*current);
    event.xclient.data.l[1] = 1;  // the source: an application
    // Window managers listen on the root window with these masks, so the event goes there, not to
    // the window.
    XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
}

}  // namespace murmurline::x11

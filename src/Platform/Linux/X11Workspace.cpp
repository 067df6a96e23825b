/*
 * Links processes to their windows through _NET_WM_PID and brings a process's windows to the
 * front. windowsOf does the shared work: isRunning only asks whether its list is empty, and
 * activate walks it in order. Each operation that talks to the server sets its own ErrorTrap,
 * since windows can close between listing and use.
 */
#include "Platform/Linux/X11Workspace.h"

#include "Platform/Linux/X11Properties.h"

#include <unistd.h>

namespace murmurline {
namespace {

// A request "from a pager or taskbar", which window managers honour, as the user's own
// click would be; a plain application's request may be refused as focus stealing.
constexpr long sourceIndicationPager = 2;

std::optional<ProcessId> processOf(Display* display, Window window) {
    auto pid = x11::firstLong(display, window, "_NET_WM_PID", XA_CARDINAL);
    // A process id of zero is treated like a missing property.
    if (!pid || *pid == 0) return std::nullopt;
    return static_cast<ProcessId>(*pid);
}

}  // namespace

X11Workspace::X11Workspace(Display* display) : display_(display) {}

ProcessId X11Workspace::currentProcessId() const { return static_cast<ProcessId>(::getpid()); }

std::optional<FrontmostApplication> X11Workspace::frontmostApplication() const {
    if (display_ == nullptr) return std::nullopt;
    x11::ErrorTrap trap(display_);
    auto active = x11::firstLong(display_, DefaultRootWindow(display_), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (!active || *active == None) return std::nullopt;
    auto process = processOf(display_, static_cast<Window>(*active));
    // An active window that does not state its process counts as no frontmost application.
    if (!process) return std::nullopt;
    return FrontmostApplication{*process};
}

// Tells whether the process has a listed window, not whether it exists: a live process without one
// counts as not running.
bool X11Workspace::isRunning(ProcessId process) const { return !windowsOf(process).empty(); }

std::vector<unsigned long> X11Workspace::windowsOf(ProcessId process) const {
    std::vector<unsigned long> windows;
    if (display_ == nullptr) return windows;
    x11::ErrorTrap trap(display_);
    const Window root = DefaultRootWindow(display_);
    auto clients = x11::longs(display_, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
    // Second choice, as this list is ordered by when windows were first mapped, not by stacking.
    if (!clients) clients = x11::longs(display_, root, "_NET_CLIENT_LIST", XA_WINDOW);
    if (!clients) {
        // No window manager: the top-level windows are the root's mapped children.
        clients.emplace();
        Window rootReturn = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        // XQueryTree returns children bottom first, which keeps the stacking order that activate
        // relies on.
        if (XQueryTree(display_, root, &rootReturn, &parent, &children, &count) != 0) {
            for (unsigned int index = 0; index < count; ++index) {
                XWindowAttributes attributes;
                // Zero means the child vanished after the listing; it is skipped like an unmapped
                // one.
                if (XGetWindowAttributes(display_, children[index], &attributes) != 0 &&
                    attributes.map_state == IsViewable)
                    clients->push_back(children[index]);
            }
        }
        if (children != nullptr) XFree(children);
    }
    // An empty optional equals no process id, so windows without _NET_WM_PID never match.
    for (const unsigned long window : *clients)
        if (processOf(display_, static_cast<Window>(window)) == process) windows.push_back(window);
    return windows;
}

void X11Workspace::activate(ProcessId process) {
    const std::vector<unsigned long> windows = windowsOf(process);
    // Also covers a null display, for which windowsOf returns an empty list, so the code below can
    // use display_ unchecked.
    if (windows.empty()) return;
    x11::ErrorTrap trap(display_);
    const Window root = DefaultRootWindow(display_);
    // An EWMH window manager announces itself by this property on the root. Without it nobody
    // would act on the messages, so the windows are raised and focused directly.
    const bool managed = x11::longs(display_, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).has_value();
    // Bottom first, so that the window on top of the application's own stack ends in front.
    for (const unsigned long window : windows) {
        if (managed) {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = static_cast<Window>(window);
            event.xclient.message_type = x11::atom(display_, "_NET_ACTIVE_WINDOW");
            event.xclient.format = 32;
            event.xclient.data.l[0] = sourceIndicationPager;
            event.xclient.data.l[1] = CurrentTime;
            event.xclient.data.l[2] = None;
            XSendEvent(display_, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        } else {
            XRaiseWindow(display_, static_cast<Window>(window));
            // The server rejects focus on a window that is not viewable; the trap absorbs that
            // error and the loop goes on.
            XSetInputFocus(display_, static_cast<Window>(window), RevertToParent, CurrentTime);
        }
    }
    XFlush(display_);
}

}  // namespace murmurline

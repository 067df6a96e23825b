#pragma once

// Window properties of the EWMH desktop, read over Xlib. Include after any Qt header.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <optional>
#include <string>
#include <vector>

namespace murmurline::x11 {

// Errors of the requests made while it lives are swallowed rather than ending the process
// (Xlib's default): a window may vanish between two requests.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

private:
    Display* display_;
    int (*previous_)(Display*, XErrorEvent*);
};

Atom atom(Display* display, const char* name);

// The 32-bit items of a property of type `type`; absent when the window lacks it.
std::optional<std::vector<unsigned long>> longs(Display* display, Window window, const char* property, Atom type);
std::optional<unsigned long> firstLong(Display* display, Window window, const char* property, Atom type);

// The window with the input focus as the window manager names it (`_NET_ACTIVE_WINDOW`),
// else as the server has it, climbed up to the window that carries the client's class.
std::optional<Window> focusedClientWindow(Display* display);

// WM_CLASS: the instance and class names.
std::vector<std::string> classNames(Display* display, Window window);

}  // namespace murmurline::x11

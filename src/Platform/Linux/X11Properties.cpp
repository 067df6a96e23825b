/*
 * Reads window properties and finds the focused client window for the rest of the X11 code.
 * Property reads go through longs, which checks type and format and frees Xlib's buffer; firstLong
 * narrows its result to one value. Callers keep an ErrorTrap alive around a series of requests on
 * windows that may vanish.
 */
#include "Platform/Linux/X11Properties.h"

namespace murmurline::x11 {
namespace {

int ignoreError(Display*, XErrorEvent*) { return 0; }

}  // namespace

ErrorTrap::ErrorTrap(Display* display) : display_(display) {
    // Waits for errors of earlier requests, so that they still reach the previous handler. The
    // handler belongs to the whole process, so nested traps must end in reverse order.
    XSync(display_, False);
    previous_ = XSetErrorHandler(ignoreError);
}

ErrorTrap::~ErrorTrap() {
    // Errors arrive late; without this wait, one caused inside the trap could reach the restored
    // handler.
    XSync(display_, False);
    XSetErrorHandler(previous_);
}

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

std::optional<std::vector<unsigned long>> longs(Display* display, Window window, const char* property, Atom type) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so at most 65536 items are read.
    const int status = XGetWindowProperty(display, window, atom(display, property), 0, 1 << 16, False, type,
                                          &actualType, &format, &count, &remaining, &data);
    std::optional<std::vector<unsigned long>> items;
    // A missing property reports type None and format 0, and so gives nothing; one that exists but
    // is empty gives an empty vector.
    if (status == Success && actualType == type && format == 32) {
        // Xlib hands 32-bit items out as longs, whatever the width of long.
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        items.emplace(values, values + count);
    }
    if (data != nullptr) XFree(data);
    return items;
}

std::optional<unsigned long> firstLong(Display* display, Window window, const char* property, Atom type) {
    auto items = longs(display, window, property, type);
    if (!items || items->empty()) return std::nullopt;
    return items->front();
}

std::vector<std::string> classNames(Display* display, Window window) {
    XClassHint hint{nullptr, nullptr};
    std::vector<std::string> names;
    if (XGetClassHint(display, window, &hint) != 0) {
        if (hint.res_name != nullptr) names.emplace_back(hint.res_name);
        if (hint.res_class != nullptr) names.emplace_back(hint.res_class);
    }
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    return names;
}

std::optional<Window> focusedClientWindow(Display* display) {
    const Window root = DefaultRootWindow(display);
    if (auto active = firstLong(display, root, "_NET_ACTIVE_WINDOW", XA_WINDOW)) {
        // None here is the window manager's answer that nothing is active, so the server's focus
        // is not consulted.
        if (*active == None) return std::nullopt;
        return static_cast<Window>(*active);
    }
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    // Focus may sit on an inner window without WM_CLASS, so parents are tried until one has it.
    // None and PointerRoot are special values, not windows to query.
    for (Window window = focus; window != None && window != PointerRoot && window != root;) {
        if (!classNames(display, window).empty()) return window;
        Window rootReturn = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned int childCount = 0;
        if (XQueryTree(display, window, &rootReturn, &parent, &children, &childCount) == 0) break;
        if (children != nullptr) XFree(children);
        window = parent;
    }
    return std::nullopt;
}

}  // namespace murmurline::x11

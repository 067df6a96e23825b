/*
 * Turns an existing X11 window into an overlay that declines keyboard focus, stays above others
 * and shows on all desktops. prepareOverlay writes hints and states straight into properties,
 * which a window manager reads when it maps the window; orderFront asks for the same states by
 * client message, the route once it is mapped. Both work on the display held in Connection, which
 * may be null, so the public operations test it first. Operations that change a window end in a
 * flush, since Xlib may otherwise keep the requests in its buffer.
 */
#include "Platform/Linux/X11OverlayWindowSystem.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>

#include "Platform/Linux/X11Properties.h"

#include <algorithm>
#include <string>
#include <vector>

namespace murmurline {

struct X11OverlayWindowSystem::Connection {
    Display* display = nullptr;
    bool hasFixes = false;

    // False means "create if missing", so a name no other client has used yet still gives a usable
    // atom.
    Atom atom(const char* name) const { return XInternAtom(display, name, False); }

    // _NET_WM_STATE changes of a mapped window go through the window manager (EWMH).
    void requestState(Window window, const char* first, const char* second) const {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = atom("_NET_WM_STATE");
        event.xclient.format = 32;
        event.xclient.data.l[0] = 1;  // add
        event.xclient.data.l[1] = static_cast<long>(atom(first));
        event.xclient.data.l[2] = second ? static_cast<long>(atom(second)) : 0;
        event.xclient.data.l[3] = 1;  // from an application
        // Sent to the root window with the substructure masks, because the window manager listens
        // there; sent to the window itself, the message would not reach it.
        XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    }

    void requestAllDesktops(Window window) const {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = atom("_NET_WM_DESKTOP");
        event.xclient.format = 32;
        event.xclient.data.l[0] = 0xFFFFFFFF;
        event.xclient.data.l[1] = 1;
        XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    }
};

X11OverlayWindowSystem::X11OverlayWindowSystem() : connection_(std::make_unique<Connection>()) {
    connection_->display = XOpenDisplay(nullptr);
    if (!connection_->display) return;
    int eventBase = 0, errorBase = 0;
    connection_->hasFixes = XFixesQueryExtension(connection_->display, &eventBase, &errorBase);
}

X11OverlayWindowSystem::~X11OverlayWindowSystem() {
    // XCloseDisplay must not be given null, which is what a failed XOpenDisplay leaves here.
    if (connection_->display) XCloseDisplay(connection_->display);
}

void X11OverlayWindowSystem::prepareOverlay(WindowId id) {
    Display* display = connection_->display;
    if (!display || !id) return;
    const Window window = static_cast<Window>(id);

    XWMHints* existing = XGetWMHints(display, window);
    // Starts from the hints already set, so that icon, group and the like survive; XSetWMHints
    // replaces the whole property. The InputHint flag is what makes the input field count.
    XWMHints hints = existing ? *existing : XWMHints{};
    if (existing) XFree(existing);
    hints.flags |= InputHint;
    hints.input = False;
    XSetWMHints(display, window, &hints);

    // WM_TAKE_FOCUS would let the window manager hand focus to it after all.
    Atom* protocols = nullptr;
    int count = 0;
    if (XGetWMProtocols(display, window, &protocols, &count)) {
        const Atom takeFocus = connection_->atom("WM_TAKE_FOCUS");
        std::vector<Atom> kept(protocols, protocols + count);
        XFree(protocols);
        // Only this protocol goes; others the window announced, such as WM_DELETE_WINDOW, are
        // written back.
        std::erase(kept, takeFocus);
        XSetWMProtocols(display, window, kept.data(), static_cast<int>(kept.size()));
    }

    // The property is replaced as a whole below, so the states already on the window are read
    // first and merged. With ABOVE already present, only the other three are appended and nothing
    // is listed twice.
    std::vector<Atom> states;
    {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, window, connection_->atom("_NET_WM_STATE"), 0, 64, False, XA_ATOM, &type,
                               &format, &items, &after, &data) == Success && data) {
            const auto* atoms = reinterpret_cast<const Atom*>(data);
            states.assign(atoms, atoms + items);
            XFree(data);
        }
    }
    for (const char* name : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR",
                             "_NET_WM_STATE_SKIP_PAGER"}) {
        const Atom state = connection_->atom(name);
        if (std::find(states.begin(), states.end(), state) == states.end()) states.push_back(state);
    }
    XChangeProperty(display, window, connection_->atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(states.data()), static_cast<int>(states.size()));
    // EWMH's value for "on all desktops". Xlib takes 32-bit property items as longs, so the
    // variable must be a long even where that is 64 bits wide.
    const unsigned long allDesktops = 0xFFFFFFFF;
    XChangeProperty(display, window, connection_->atom("_NET_WM_DESKTOP"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&allDesktops), 1);
    XFlush(display);
}

void X11OverlayWindowSystem::orderFront(WindowId id) {
    Display* display = connection_->display;
    if (!display || !id) return;
    const Window window = static_cast<Window>(id);
    connection_->requestState(window, "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY");
    // One message carries two states at most, so the four take two messages. They ask to add, not
    // toggle, so repeating them on each call changes nothing already set.
    connection_->requestState(window, "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER");
    connection_->requestAllDesktops(window);
    XRaiseWindow(display, window);
    XFlush(display);
}

void X11OverlayWindowSystem::setPassesMouseThrough(WindowId id, bool passes) {
    Display* display = connection_->display;
    if (!display || !id || !connection_->hasFixes) return;
    // An empty input shape lets every click through; a shape of the whole window takes them
    // all. Window managers that shape their frames after the client (openbox) follow an
    // explicit shape, where removing it would leave the frame with the empty one.
    Window root = None;
    int x = 0, y = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;
    XGetGeometry(display, static_cast<Window>(id), &root, &x, &y, &width, &height, &border, &depth);
    // A window of 300 by 80 gives the rectangle 0, 0, 300, 80. It is measured at this call and
    // does not follow a later resize. For click-through no rectangle is passed, which makes the
    // region empty.
    XRectangle whole{0, 0, static_cast<unsigned short>(width), static_cast<unsigned short>(height)};
    const XserverRegion region = XFixesCreateRegion(display, passes ? nullptr : &whole, passes ? 0 : 1);
    XFixesSetWindowShapeRegion(display, static_cast<Window>(id), ShapeInput, 0, 0, region);
    // The server has copied the region into the window's shape, so it can be released at once.
    XFixesDestroyRegion(display, region);
    XFlush(display);
}

bool X11OverlayWindowSystem::isCompositing() const {
    Display* display = connection_->display;
    if (!display) return false;
    // A compositing manager owns one selection per screen, _NET_WM_CM_S0 for screen 0; no owner
    // means none is running.
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
    return XGetSelectionOwner(display, connection_->atom(name.c_str())) != None;
}

}  // namespace murmurline

namespace murmurline {

std::optional<OverlayWindowSystem::Frame> X11OverlayWindowSystem::focusedWindowFrame() const {
    Display* display = connection_->display;
    if (!display) return std::nullopt;
    // The window may go away between the requests.
    x11::ErrorTrap trap(display);
    const auto window = x11::focusedClientWindow(display);
    if (!window) return std::nullopt;
    XWindowAttributes attributes{};
    // A window that is unmapped, or has an unmapped ancestor, is not viewable and has no frame to
    // report.
    if (XGetWindowAttributes(display, *window, &attributes) == 0 || attributes.map_state != IsViewable)
        return std::nullopt;
    int x = 0, y = 0;
    Window child = None;
    // The position in the attributes is relative to the parent, often the window manager's
    // decoration. Translating the window's own origin gives root coordinates: a client at 4, 28
    // inside a borderless decoration at 100, 200 comes out as 104, 228.
    if (!XTranslateCoordinates(display, *window, DefaultRootWindow(display), 0, 0, &x, &y, &child))
        return std::nullopt;
    return Frame{x, y, attributes.width, attributes.height};
}

}  // namespace murmurline

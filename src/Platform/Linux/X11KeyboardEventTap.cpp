#include "Platform/Linux/X11KeyboardEventTap.h"

#include "Platform/Linux/EvdevKeyboardEventTap.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace murmurline {

namespace {

// X key codes are evdev codes moved up by 8.
constexpr int xKeyCodeOffset = 8;

// Xlib reports a refused grab through the process-wide error handler; grabs are made under
// the lock, one at a time, so one flag serves.
std::atomic<int> lastXError{0};
int recordXError(Display*, XErrorEvent* error) {
    lastXError = error->error_code;
    return 0;
}

}  // namespace

X11KeyboardEventTap::X11KeyboardEventTap(const Clock& clock, std::string triggerKeyName)
    : clock_(clock), triggerKeyName_(std::move(triggerKeyName)) {}

X11KeyboardEventTap::~X11KeyboardEventTap() { closeAll(); }

bool X11KeyboardEventTap::grabKey(int xKeyCode) {
    const Window root = DefaultRootWindow(grabs_);
    lastXError = 0;
    auto previous = XSetErrorHandler(recordXError);
    XGrabKey(grabs_, xKeyCode, 0, root, False, GrabModeAsync, GrabModeAsync);
    XSync(grabs_, False);
    const bool grabbed = lastXError == 0;
    // One grab per modifier combination rather than AnyModifier: a window manager that binds
    // the key with some modifier (Alt+Escape) refuses only that combination, not all of them.
    if (grabbed) {
        for (unsigned modifiers = 1; modifiers < 256; ++modifiers)
            XGrabKey(grabs_, xKeyCode, modifiers, root, False, GrabModeAsync, GrabModeAsync);
        XSync(grabs_, False);
    }
    XSetErrorHandler(previous);
    return grabbed;
}

bool X11KeyboardEventTap::open(std::string& whyNot) {
    triggerKeyCode_ = KEY_RIGHTCTRL;
    if (!triggerKeyName_.empty()) {
        const auto code = EvdevKeyboardEventTap::keyCodeNamed(triggerKeyName_);
        if (!code) {
            whyNot = "the trigger key preference names no key: \"" + triggerKeyName_ + "\".";
            return false;
        }
        triggerKeyCode_ = *code;
    }
    if (triggerKeyCode_ + xKeyCodeOffset > 255) {
        whyNot = "X11 cannot see " + EvdevKeyboardEventTap::keyName(triggerKeyCode_) +
                 " (its key codes stop at 255).";
        return false;
    }
    events_ = XOpenDisplay(nullptr);
    grabs_ = events_ ? XOpenDisplay(nullptr) : nullptr;
    if (!events_ || !grabs_) {
        whyNot = "no X display to connect to.";
        closeAll();
        return false;
    }
    int event = 0, error = 0;
    int major = 2, minor = 2;
    if (!XQueryExtension(events_, "XInputExtension", &xiOpcode_, &event, &error) ||
        XIQueryVersion(events_, &major, &minor) != Success) {
        whyNot = "the X server has no XInput 2.2.";
        closeAll();
        return false;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(events_, DefaultRootWindow(events_), &mask, 1);
    XSync(events_, False);
    {
        std::lock_guard lock(grabsMutex_);
        triggerGrabbed_ = grabKey(triggerKeyCode_ + xKeyCodeOffset);
    }
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) {
        whyNot = "no eventfd.";
        closeAll();
        return false;
    }
    return true;
}

void X11KeyboardEventTap::run(const Filter& filter) {
    pthread_setname_np(pthread_self(), "Murmurline keys");
    while (stopFd_ >= 0) {
        pollfd polled[] = {{stopFd_, POLLIN, 0},
                           {ConnectionNumber(events_), POLLIN, 0},
                           {ConnectionNumber(grabs_), POLLIN, 0}};
        if (!XPending(events_) && ::poll(polled, 3, -1) < 0) continue;
        if (polled[0].revents) break;
        if (polled[2].revents) {
            std::lock_guard lock(grabsMutex_);
            XEvent dropped;
            while (XPending(grabs_)) XNextEvent(grabs_, &dropped);
        }
        while (XPending(events_)) {
            XEvent event;
            XNextEvent(events_, &event);
            if (event.type == MappingNotify) {
                XRefreshKeyboardMapping(&event.xmapping);
                continue;
            }
            if (event.xcookie.type != GenericEvent || event.xcookie.extension != xiOpcode_ ||
                !XGetEventData(events_, &event.xcookie))
                continue;
            const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
            const int xKeyCode = raw->detail;
            const bool press = event.xcookie.evtype == XI_RawKeyPress;
            const bool known = event.xcookie.evtype == XI_RawKeyPress || event.xcookie.evtype == XI_RawKeyRelease;
            XFreeEventData(events_, &event.xcookie);
            if (!known || xKeyCode < xKeyCodeOffset || xKeyCode > 255) continue;
            const bool repeat = press && down_[static_cast<std::size_t>(xKeyCode)];
            down_.set(static_cast<std::size_t>(xKeyCode), press);
            // The grabs decide what other applications see; the verdict only confirms them.
            (void)filter({press ? KeyEvent::Kind::keyDown : KeyEvent::Kind::keyUp, xKeyCode - xKeyCodeOffset,
                          repeat, false, clock_.now()});
        }
    }
    closeAll();
}

void X11KeyboardEventTap::stop() {
    std::lock_guard lock(grabsMutex_);
    if (stopFd_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto wrote = ::write(stopFd_, &one, sizeof one);
}

void X11KeyboardEventTap::reenable() {
    std::lock_guard lock(grabsMutex_);
    if (grabs_ && !triggerGrabbed_) triggerGrabbed_ = grabKey(triggerKeyCode_ + xKeyCodeOffset);
}

void X11KeyboardEventTap::setEscapeCaptureEnabled(bool enabled) {
    std::lock_guard lock(grabsMutex_);
    if (!grabs_ || enabled == escapeGrabbed_) return;
    const int escape = escapeKeyCode + xKeyCodeOffset;
    if (enabled) {
        escapeGrabbed_ = grabKey(escape);
    } else {
        // A press already grabbed stays grabbed through its release.
        XUngrabKey(grabs_, escape, AnyModifier, DefaultRootWindow(grabs_));
        XSync(grabs_, False);
        escapeGrabbed_ = false;
    }
}

bool X11KeyboardEventTap::isTriggerKeyDown() const {
    std::lock_guard lock(grabsMutex_);
    if (!grabs_) return false;
    char keys[32] = {};
    XQueryKeymap(grabs_, keys);
    const int xKeyCode = triggerKeyCode_ + xKeyCodeOffset;
    return (keys[xKeyCode / 8] >> (xKeyCode % 8)) & 1;
}

void X11KeyboardEventTap::closeAll() {
    std::lock_guard lock(grabsMutex_);
    if (grabs_) XCloseDisplay(grabs_);  // its grabs end with it
    grabs_ = nullptr;
    triggerGrabbed_ = escapeGrabbed_ = false;
    if (events_) XCloseDisplay(events_);
    events_ = nullptr;
    if (stopFd_ >= 0) ::close(stopFd_);
    stopFd_ = -1;
}

}  // namespace murmurline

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
#include <vector>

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

bool X11KeyboardEventTap::grabKey(int xKeyCode, bool waitForVerdicts) {
    const Window root = DefaultRootWindow(grabs_);
    const int keyboardMode = waitForVerdicts ? GrabModeSync : GrabModeAsync;
    lastXError = 0;
    auto previous = XSetErrorHandler(recordXError);
    XGrabKey(grabs_, xKeyCode, 0, root, False, GrabModeAsync, keyboardMode);
    XSync(grabs_, False);
    const bool grabbed = lastXError == 0;
    // One grab per modifier combination rather than AnyModifier: a window manager that binds
    // the key with some modifier (Alt+Escape) refuses only that combination, not all of them.
    if (grabbed) {
        for (unsigned modifiers = 1; modifiers < 256; ++modifiers)
            XGrabKey(grabs_, xKeyCode, modifiers, root, False, GrabModeAsync, keyboardMode);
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
    chordsPass_ = isModifierKey(triggerKeyCode_);
    {
        std::lock_guard lock(grabsMutex_);
        triggerGrabbed_ = grabKey(triggerKeyCode_ + xKeyCodeOffset, chordsPass_);
    }
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0 || wakeFd_ < 0) {
        whyNot = "no eventfd.";
        closeAll();
        return false;
    }
    return true;
}

void X11KeyboardEventTap::run(const Filter& filter) {
    pthread_setname_np(pthread_self(), "Vocalith keys");
    while (stopFd_ >= 0) {
        pollfd polled[] = {{stopFd_, POLLIN, 0},
                           {ConnectionNumber(events_), POLLIN, 0},
                           {ConnectionNumber(grabs_), POLLIN, 0},
                           {wakeFd_, POLLIN, 0}};
        bool grabbedPending = false;
        {
            std::lock_guard lock(grabsMutex_);
            grabbedPending = XPending(grabs_) > 0;
        }
        if (!XPending(events_) && !grabbedPending && ::poll(polled, 4, -1) < 0) continue;
        if (polled[0].revents) break;
        if (polled[3].revents) {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto read = ::read(wakeFd_, &count, sizeof count);
        }
        handleGrabbedEvents(filter);
        handleRawEvents(filter);
    }
    closeAll();
}

void X11KeyboardEventTap::handleRawEvents(const Filter& filter) {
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
        const auto index = static_cast<std::size_t>(xKeyCode);
        const bool repeat = press && down_[index];
        down_.set(index, press);
        // The trigger's next press is this watch's again, before anyone hears of this release.
        if (!press && triggerLentToChord_ && xKeyCode == triggerKeyCode_ + xKeyCodeOffset) {
            std::lock_guard lock(grabsMutex_);
            triggerLentToChord_ = false;
            if (grabs_) triggerGrabbed_ = grabKey(xKeyCode, chordsPass_);
        }
        // The grabs decide what other applications see; the verdict on a press decides
        // whether a waiting grab hands it on (handleGrabbedEvents).
        const Verdict verdict = filter({press ? KeyEvent::Kind::keyDown : KeyEvent::Kind::keyUp,
                                        xKeyCode - xKeyCodeOffset, repeat, false, clock_.now()});
        if (press) pressVerdicts_[index] = verdict;
    }
}

void X11KeyboardEventTap::handleGrabbedEvents(const Filter& filter) {
    std::vector<XEvent> grabbed;
    {
        std::lock_guard lock(grabsMutex_);
        while (XPending(grabs_)) {
            XEvent event;
            XNextEvent(grabs_, &event);
            grabbed.push_back(event);
        }
    }
    // Without waiting grabs these keys are only kept from the focused application.
    if (!chordsPass_) return;
    const int trigger = triggerKeyCode_ + xKeyCodeOffset;
    for (const XEvent& event : grabbed) {
        if (event.type != KeyPress && event.type != KeyRelease) continue;
        const int xKeyCode = static_cast<int>(event.xkey.keycode);
        int mode = SyncKeyboard;
        if (event.type == KeyPress && xKeyCode != trigger && xKeyCode >= xKeyCodeOffset && xKeyCode <= 255) {
            // The keyboard waits at this press. Its raw event was sent before it: once the
            // server has answered a round trip on the raw connection, the filter has judged it.
            XSync(events_, False);
            handleRawEvents(filter);
            if (pressVerdicts_[static_cast<std::size_t>(xKeyCode)] == Verdict::passAfterTriggerPress)
                mode = ReplayKeyboard;
        }
        std::lock_guard lock(grabsMutex_);
        if (!grabs_) return;
        XAllowEvents(grabs_, mode, CurrentTime);
        if (mode == ReplayKeyboard) {
            // The trigger's repeats would take the keyboard again: its grab waits for its release.
            XUngrabKey(grabs_, trigger, AnyModifier, DefaultRootWindow(grabs_));
            triggerLentToChord_ = true;
        }
        XFlush(grabs_);
    }
}

void X11KeyboardEventTap::stop() {
    std::lock_guard lock(grabsMutex_);
    if (stopFd_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto wrote = ::write(stopFd_, &one, sizeof one);
}

// Xlib reads every event that has arrived into the connection's queue during any round trip,
// so a grab or a key-state query made from another thread may take a key event that the tap's
// thread, asleep in poll, then never hears of: the socket it watches is empty. A trigger
// press left unanswered that way keeps the keyboard of a waiting grab frozen, for the whole
// desktop, until the next event on the raw connection, which a frozen keyboard never sends.
void X11KeyboardEventTap::wakeForQueuedEventsLocked() const {
    if (!grabs_ || wakeFd_ < 0 || XEventsQueued(grabs_, QueuedAlready) == 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto wrote = ::write(wakeFd_, &one, sizeof one);
}

void X11KeyboardEventTap::reenable() {
    std::lock_guard lock(grabsMutex_);
    if (grabs_ && !triggerGrabbed_ && !triggerLentToChord_)
        triggerGrabbed_ = grabKey(triggerKeyCode_ + xKeyCodeOffset, chordsPass_);
    wakeForQueuedEventsLocked();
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
    wakeForQueuedEventsLocked();
}

bool X11KeyboardEventTap::isTriggerKeyDown() const {
    std::lock_guard lock(grabsMutex_);
    if (!grabs_) return false;
    char keys[32] = {};
    XQueryKeymap(grabs_, keys);
    wakeForQueuedEventsLocked();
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
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
}

}  // namespace murmurline

#pragma once

#include "Platform/KeyEventPoster.h"

#include <functional>
#include <string>

namespace murmurline {

// The paste typed by a virtual keyboard of our own, created through uinput: the kernel hands
// its keys to the display server like any keyboard's, so they reach Wayland and X11 clients
// alike. Key codes are the kernel's key names, so no layout is looked up. The keyboard
// carries the evdev watch's passthrough name suffix, so the watch never grabs it. Keys the
// user holds on another keyboard are that keyboard's state and stay as they are. Used on the
// main thread.
class UinputKeyEventPoster final : public KeyEventPoster {
public:
    static constexpr const char* deviceNode = "/dev/uinput";

    // A control request on the open node (ioctl); below zero when refused.
    using DeviceRequest = std::function<int(int fd, unsigned long request, unsigned long argument)>;
    static int ioctlRequest(int fd, unsigned long request, unsigned long argument);

    // Whether the focused window is known to be a terminal emulator, which pastes on
    // Control+Shift+V; nothing where the desktop cannot tell.
    using TerminalQuery = std::function<bool()>;

    // Creates the keyboard at once: a display server takes a moment to open a new input
    // device, and keys typed before it has are lost.
    explicit UinputKeyEventPoster(TerminalQuery focusedWindowIsTerminal = {}, std::string node = deviceNode,
                                  DeviceRequest request = ioctlRequest);
    ~UinputKeyEventPoster() override;
    UinputKeyEventPoster(const UinputKeyEventPoster&) = delete;
    UinputKeyEventPoster& operator=(const UinputKeyEventPoster&) = delete;

    // True once the node could be opened for writing and the keyboard created; tries again
    // while it has not been.
    bool mayPostKeyEvents() const override;
    // Control+V, or Control+Shift+V into a terminal; false when the keyboard is not there or
    // the events were not all taken.
    bool postPaste() override;

    // The keyboard's name as the display server lists it.
    static std::string deviceName();

private:
    bool createDevice() const;

    TerminalQuery focusedWindowIsTerminal_;
    std::string node_;
    DeviceRequest request_;
    mutable int fd_ = -1;
};

}  // namespace murmurline

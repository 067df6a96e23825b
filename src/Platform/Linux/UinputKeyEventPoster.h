#pragma once

#include "Platform/KeyEventPoster.h"

#include <functional>
#include <optional>
#include <string>

namespace murmurline {

// The paste typed by a virtual keyboard of our own, created through uinput: the kernel hands
// its keys to the display server like any keyboard's, so they reach Wayland and X11 clients
// alike. Its keys are the kernel's key codes, which the display server turns into letters by
// the session's layout: the key for "v" is looked up in that layout, as Control+V on the key
// printed V is Control+K on Dvorak. The keyboard carries the evdev watch's passthrough name
// suffix, so the watch never grabs it. Keys the user holds on another keyboard are that
// keyboard's state and stay as they are. Used on the main thread.
class UinputKeyEventPoster final : public KeyEventPoster {
public:
    static constexpr const char* deviceNode = "/dev/uinput";

    // A control request on the open node (ioctl); below zero when refused.
    using DeviceRequest = std::function<int(int fd, unsigned long request, unsigned long argument)>;
    static int ioctlRequest(int fd, unsigned long request, unsigned long argument);

    // The keys the focused window pastes with; Control+V where the desktop cannot tell.
    using PasteKeysQuery = std::function<PasteKeys()>;
    // The kernel key code that types "v" in the session's layout now; nothing when unknown,
    // and then the key printed V is pressed.
    using LetterKeyLookup = std::function<std::optional<int>()>;

    // Creates the keyboard at once: a display server takes a moment to open a new input
    // device, and keys typed before it has are lost.
    explicit UinputKeyEventPoster(PasteKeysQuery focusedWindowPasteKeys = {}, std::string node = deviceNode,
                                  DeviceRequest request = ioctlRequest, LetterKeyLookup keyForV = {});
    ~UinputKeyEventPoster() override;
    UinputKeyEventPoster(const UinputKeyEventPoster&) = delete;
    UinputKeyEventPoster& operator=(const UinputKeyEventPoster&) = delete;

    // True once the node could be opened for writing and the keyboard created; tries again
    // while it has not been.
    bool mayPostKeyEvents() const override;
    PasteKeys pasteKeysForFocusedWindow() const override;
    // False when the keyboard is not there or the events were not all taken.
    bool postPaste(PasteKeys keys) override;

    // The keyboard's name as the display server lists it.
    static std::string deviceName();

private:
    bool createDevice() const;

    PasteKeysQuery focusedWindowPasteKeys_;
    std::string node_;
    DeviceRequest request_;
    LetterKeyLookup keyForV_;
    mutable int fd_ = -1;
};

}  // namespace murmurline

#pragma once

namespace murmurline {

// Whether this process may watch the trigger key and post the paste: on macOS the
// accessibility trust; on Linux, that a key backend can run (X11 with XTest and XInput2, or
// the keyboards in /dev/input readable and /dev/uinput writable).
class InputAccess {
public:
    virtual ~InputAccess() = default;

    virtual bool isGranted() const = 0;

    // Asks the system to grant it where the system has a prompt. Linux has none: the setup
    // page explains the one step that grants it.
    virtual void requestGrant() = 0;
};

}  // namespace murmurline

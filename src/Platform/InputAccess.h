#pragma once

#include <string>

namespace murmurline {

// Whether this process may watch the trigger key and post the paste: on macOS the
// accessibility trust; on Linux, that a key backend can run (X11 with XTest and XInput2, or
// the keyboards in /dev/input readable and /dev/uinput writable).
class InputAccess {
public:
    virtual ~InputAccess() = default;

    virtual bool isGranted() const = 0;

    // Asks the system to grant it where the system has a prompt. Linux has none: the setup
    // page shows the commands that grant it.
    virtual void requestGrant() = 0;

    // The key the dictation watch listens to once it runs, as a user reads it ("Fn",
    // "Right Ctrl", "F13"); empty when the chosen key names no key.
    virtual std::string triggerKeyLabel() const = 0;

    // Commands for a terminal that grant what `isGranted` needs here, one a line; empty where
    // there is nothing to run (granted, or a system that prompts).
    virtual std::string grantCommands() const = 0;
};

}  // namespace murmurline

#pragma once

#include "Platform/InputAccess.h"

#include <filesystem>

namespace murmurline {

// Input access on Linux: granted when a key watch can run and the paste can be posted. On an
// X11 display that is the XTest and XInput extensions, which every X server has; otherwise
// the keyboards in /dev/input must be readable and /dev/uinput writable, which takes a udev
// rule for the seat's user or membership of the input group. There is no prompt.
class LinuxInputAccess final : public InputAccess {
public:
    explicit LinuxInputAccess(bool useX11, std::filesystem::path devices = "/dev/input",
                              std::filesystem::path uinput = "/dev/uinput");

    bool isGranted() const override;
    void requestGrant() override {}

    bool hasDeviceAccess() const;

private:
    bool useX11_;
    std::filesystem::path devices_;
    std::filesystem::path uinput_;
};

}  // namespace murmurline

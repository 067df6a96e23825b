#include "Platform/Linux/LinuxInputAccess.h"

#include "Platform/Linux/X11Display.h"

#include <X11/Xlib.h>

#include <unistd.h>

namespace murmurline {

LinuxInputAccess::LinuxInputAccess(bool useX11, std::filesystem::path devices, std::filesystem::path uinput)
    : useX11_(useX11), devices_(std::move(devices)), uinput_(std::move(uinput)) {}

bool LinuxInputAccess::isGranted() const {
    if (useX11_) {
        if (Display* display = qtX11Display()) {
            int opcode = 0, event = 0, error = 0;
            return XQueryExtension(display, "XTEST", &opcode, &event, &error) &&
                   XQueryExtension(display, "XInputExtension", &opcode, &event, &error);
        }
    }
    return hasDeviceAccess();
}

bool LinuxInputAccess::hasDeviceAccess() const {
    if (::access(uinput_.c_str(), W_OK) != 0) return false;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(devices_, error)) {
        const auto name = entry.path().filename().string();
        if (name.rfind("event", 0) == 0 && ::access(entry.path().c_str(), R_OK) == 0) return true;
    }
    return false;
}

}  // namespace murmurline

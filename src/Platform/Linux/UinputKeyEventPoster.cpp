#include "Platform/Linux/UinputKeyEventPoster.h"

#include "Platform/Linux/EvdevKeyboardEventTap.h"

#include <linux/input.h>
#include <linux/uinput.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace murmurline {
namespace {

// The main block of a plain keyboard, Escape to the keypad's dot: udev and the display
// servers classify a device as a keyboard by such keys, and one with only Control, Shift and
// V may be ignored.
constexpr int firstKey = KEY_ESC;
constexpr int lastKey = KEY_KPDOT;

input_event event(int type, int code, int value) {
    input_event record{};
    record.type = static_cast<__u16>(type);
    record.code = static_cast<__u16>(code);
    record.value = value;
    return record;
}

bool writeAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

int UinputKeyEventPoster::ioctlRequest(int fd, unsigned long request, unsigned long argument) {
    return ::ioctl(fd, request, argument);
}

std::string UinputKeyEventPoster::deviceName() {
    return "Murmurline paste keyboard" + std::string(EvdevKeyboardEventTap::cloneNameSuffix);
}

UinputKeyEventPoster::UinputKeyEventPoster(TerminalQuery focusedWindowIsTerminal, std::string node,
                                           DeviceRequest request)
    : focusedWindowIsTerminal_(std::move(focusedWindowIsTerminal)), node_(std::move(node)),
      request_(std::move(request)) {
    createDevice();
}

UinputKeyEventPoster::~UinputKeyEventPoster() {
    if (fd_ < 0) return;
    request_(fd_, UI_DEV_DESTROY, 0);
    ::close(fd_);
}

bool UinputKeyEventPoster::createDevice() const {
    if (fd_ >= 0) return true;
    const int fd = ::open(node_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    bool created = request_(fd, UI_SET_EVBIT, EV_KEY) >= 0;
    for (int key = firstKey; created && key <= lastKey; ++key)
        created = request_(fd, UI_SET_KEYBIT, static_cast<unsigned long>(key)) >= 0;
    // The set-up record rather than UI_DEV_SETUP: every kernel with uinput takes it, and it
    // is written like the events are.
    uinput_user_dev setup{};
    const std::string name = deviceName();
    std::strncpy(setup.name, name.c_str(), UINPUT_MAX_NAME_SIZE - 1);
    setup.id.bustype = BUS_VIRTUAL;
    setup.id.vendor = 0x4d4c;  // "ML"
    setup.id.product = 0x0001;
    setup.id.version = 1;
    created = created && writeAll(fd, &setup, sizeof setup) && request_(fd, UI_DEV_CREATE, 0) >= 0;
    if (!created) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

bool UinputKeyEventPoster::mayPostKeyEvents() const { return createDevice(); }

bool UinputKeyEventPoster::postPaste() {
    if (!createDevice()) return false;
    const bool terminal = focusedWindowIsTerminal_ && focusedWindowIsTerminal_();
    std::vector<input_event> events{event(EV_KEY, KEY_LEFTCTRL, 1)};
    if (terminal) events.push_back(event(EV_KEY, KEY_LEFTSHIFT, 1));
    events.push_back(event(EV_KEY, KEY_V, 1));
    events.push_back(event(EV_SYN, SYN_REPORT, 0));
    events.push_back(event(EV_KEY, KEY_V, 0));
    if (terminal) events.push_back(event(EV_KEY, KEY_LEFTSHIFT, 0));
    events.push_back(event(EV_KEY, KEY_LEFTCTRL, 0));
    events.push_back(event(EV_SYN, SYN_REPORT, 0));
    return writeAll(fd_, events.data(), events.size() * sizeof(input_event));
}

}  // namespace murmurline

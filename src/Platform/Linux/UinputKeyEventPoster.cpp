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
    return "Vocalith paste keyboard" + std::string(EvdevKeyboardEventTap::cloneNameSuffix);
}

UinputKeyEventPoster::UinputKeyEventPoster(PasteKeysQuery focusedWindowPasteKeys, std::string node,
                                           DeviceRequest request, LetterKeyLookup keyForV)
    : focusedWindowPasteKeys_(std::move(focusedWindowPasteKeys)), node_(std::move(node)),
      request_(std::move(request)), keyForV_(std::move(keyForV)) {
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
    // Shift+Insert, the classic terminals' paste.
    created = created && request_(fd, UI_SET_KEYBIT, KEY_INSERT) >= 0;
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

KeyEventPoster::PasteKeys UinputKeyEventPoster::pasteKeysForFocusedWindow() const {
    return focusedWindowPasteKeys_ ? focusedWindowPasteKeys_() : PasteKeys::controlV;
}

bool UinputKeyEventPoster::postPaste(PasteKeys keys) {
    if (!createDevice()) return false;
    std::vector<int> chord;
    switch (keys) {
    case PasteKeys::controlV: chord = {KEY_LEFTCTRL}; break;
    case PasteKeys::controlShiftV: chord = {KEY_LEFTCTRL, KEY_LEFTSHIFT}; break;
    case PasteKeys::shiftInsert: chord = {KEY_LEFTSHIFT, KEY_INSERT}; break;
    }
    if (keys != PasteKeys::shiftInsert) {
        // A layout without "v" anywhere (a lookup that failed) keeps the key printed V, which
        // applications match across layouts.
        const std::optional<int> letter = keyForV_ ? keyForV_() : std::nullopt;
        chord.push_back(letter && *letter >= firstKey && *letter <= lastKey ? *letter : KEY_V);
    }
    std::vector<input_event> events;
    for (const int key : chord) events.push_back(event(EV_KEY, key, 1));
    events.push_back(event(EV_SYN, SYN_REPORT, 0));
    for (auto key = chord.rbegin(); key != chord.rend(); ++key) events.push_back(event(EV_KEY, *key, 0));
    events.push_back(event(EV_SYN, SYN_REPORT, 0));
    return writeAll(fd_, events.data(), events.size() * sizeof(input_event));
}

}  // namespace murmurline

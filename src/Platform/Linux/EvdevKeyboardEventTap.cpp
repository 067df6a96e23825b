/*
 * Watches keyboards through evdev, asks a filter about each key and passes the rest on through
 * uinput clones. open must succeed first: it picks the devices and sets up the hot-plug monitor
 * and the stop descriptor. run then blocks in a poll loop, where each device's EvdevKeyReader
 * feeds the filter, until stop wakes it; it closes everything on the way out, so another run needs
 * another open. takeHold grabs a device once its clone exists and no key is held. devicesMutex_
 * guards the device list and the stop descriptor against isTriggerKeyDown and stop on other
 * threads.
 */
#include "Platform/Linux/EvdevKeyboardEventTap.h"

#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <libudev.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace murmurline {

namespace {

constexpr const char* uinputNode = "/dev/uinput";

std::optional<EvdevKeyReader::KeyState> readKeyState(int fd) {
    // One bit for each key code, lowest bit first: code 30 is bit 6 of byte 3.
    std::uint8_t bits[(KEY_CNT + 7) / 8] = {};
    if (::ioctl(fd, EVIOCGKEY(sizeof bits), bits) < 0) return std::nullopt;
    EvdevKeyReader::KeyState state;
    for (unsigned code = 0; code < KEY_CNT; ++code)
        if (bits[code / 8] & (1u << (code % 8))) state.set(code);
    return state;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool isKeyDeviceNode(udev_device* device) {
    const char* node = udev_device_get_devnode(device);
    const char* hasKeys = udev_device_get_property_value(device, "ID_INPUT_KEY");
    return node && std::string_view(node).starts_with("/dev/input/event") && hasKeys &&
           std::string_view(hasKeys) == "1";
}

}  // namespace

// The length goes along with the name, so the view need not end in a null character.
std::optional<int> EvdevKeyboardEventTap::keyCodeNamed(std::string_view name) {
    const int code = libevdev_event_code_from_name_n(EV_KEY, name.data(), name.size());
    if (code < 0) return std::nullopt;
    return code;
}

std::string EvdevKeyboardEventTap::keyName(int code) {
    const char* name = libevdev_event_code_get_name(EV_KEY, static_cast<unsigned>(code));
    return name ? name : std::to_string(code);
}

// A press of Fn makes it the trigger from then on; other events, its release included, leave the
// current one in place.
int EvdevKeyboardEventTap::defaultTriggerAfter(int current, const KeyEvent& event) {
    return event.keyCode == KEY_FN && event.kind == KeyEvent::Kind::keyDown ? KEY_FN : current;
}

EvdevKeyboardEventTap::EvdevKeyboardEventTap(std::string triggerKeyName)
    : triggerKeyName_(std::move(triggerKeyName)) {}

EvdevKeyboardEventTap::~EvdevKeyboardEventTap() { closeAll(); }

std::unique_ptr<EvdevKeyboardEventTap::Device> EvdevKeyboardEventTap::openDevice(const std::string& node,
                                                                                std::string& whyNot) const {
    // Nonblocking, because the reader reads until nothing is left and would otherwise hang in the
    // poll loop.
    const int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        whyNot = std::strerror(errno);
        return nullptr;
    }
    auto device = std::make_unique<Device>();
    device->node = node;
    device->fd = fd;
    // Devices that carry the clone suffix are turned away. Reading a clone would feed re-emitted
    // keys back in and clone the clone.
    if (libevdev_new_from_fd(fd, &device->evdev) < 0 ||
        endsWith(libevdev_get_name(device->evdev), cloneNameSuffix)) {
        whyNot = "not a keyboard";
        ::close(fd);
        if (device->evdev) libevdev_free(device->evdev);
        return nullptr;
    }
    // Key timestamps on the system clock's time line.
    int clock = CLOCK_MONOTONIC;
    ::ioctl(fd, EVIOCSCLOCKID, &clock);
    // The reader starts without an output: until the device is grabbed, the desktop still gets its
    // keys directly. The query uses the descriptor by number, so it is valid only while this
    // device is open.
    device->reader = std::make_unique<EvdevKeyReader>(fd, -1, [fd] { return readKeyState(fd); });
    return device;
}

// One match is enough. The trigger code must be set before this is asked, and devices with Esc are
// watched whatever the trigger is.
bool EvdevKeyboardEventTap::wanted(const Device& device) const {
    // Without a preference, a keyboard that may send KEY_FN is watched for it.
    return libevdev_has_event_code(device.evdev, EV_KEY, static_cast<unsigned>(triggerKeyCode_.load())) ||
           (triggerKeyName_.empty() && libevdev_has_event_code(device.evdev, EV_KEY, KEY_FN)) ||
           libevdev_has_event_code(device.evdev, EV_KEY, KEY_ESC);
}

bool EvdevKeyboardEventTap::open(std::string& whyNot) {
    if (!triggerKeyName_.empty()) {
        const auto code = keyCodeNamed(triggerKeyName_);
        if (!code) {
            whyNot = "the trigger key preference names no key: \"" + triggerKeyName_ + "\".";
            return false;
        }
        triggerKeyCode_ = *code;
    }
    udev_ = udev_new();
    if (!udev_) {
        whyNot = "udev is not available.";
        return false;
    }
    std::vector<std::unique_ptr<Device>> candidates;
    int denied = 0;
    udev_enumerate* enumerate = udev_enumerate_new(udev_);
    udev_enumerate_add_match_subsystem(enumerate, "input");
    udev_enumerate_scan_devices(enumerate);
    for (udev_list_entry* entry = udev_enumerate_get_list_entry(enumerate); entry;
         entry = udev_list_entry_get_next(entry)) {
        udev_device* device = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
        if (!device) continue;
        if (isKeyDeviceNode(device)) {
            std::string reason;
            if (auto opened = openDevice(udev_device_get_devnode(device), reason))
                candidates.push_back(std::move(opened));
            else if (errno == EACCES || errno == EPERM)
                ++denied;
        }
        udev_device_unref(device);
    }
    udev_enumerate_unref(enumerate);

    // Set before wanted reads it below, and on each open, so that a change to Fn in an earlier run
    // does not carry over.
    if (triggerKeyName_.empty()) triggerKeyCode_ = KEY_RIGHTCTRL;
    for (auto& device : candidates) {
        if (wanted(*device))
            devices_.push_back(std::move(device));
        else
            closeDevice(*device);
    }
    if (devices_.empty()) {
        whyNot = denied > 0 ? "no read access to " + std::to_string(denied) +
                                  " input devices under /dev/input (join the input group, or "
                                  "install a udev rule that gives the seat user access)."
                            : "no keyboard found under /dev/input.";
        closeAll();
        return false;
    }
    // Checked up front because takeHold reports no failure: without a clone it would just leave
    // the keyboard ungrabbed.
    if (::access(uinputNode, W_OK) != 0) {
        whyNot = "no write access to /dev/uinput, needed to pass the other keys on.";
        closeAll();
        return false;
    }
    // The "udev" source announces a device after its rules have run, so its properties are there
    // for isKeyDeviceNode. The monitor is optional; without it, keyboards plugged in later go
    // unnoticed.
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (monitor_) {
        udev_monitor_filter_add_match_subsystem_devtype(monitor_, "input", nullptr);
        udev_monitor_enable_receiving(monitor_);
    }
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) {
        whyNot = std::string("no eventfd: ") + std::strerror(errno);
        closeAll();
        return false;
    }
    return true;
}

void EvdevKeyboardEventTap::takeHold(Device& device) {
    if (!device.clone) {
        // Copied, because setting a new name releases the string libevdev holds. The suffixed name
        // is there just while the clone is created from it.
        const std::string original = libevdev_get_name(device.evdev);
        libevdev_set_name(device.evdev, (original + std::string(cloneNameSuffix)).c_str());
        // The device's own repeats are passed on; a clone with EV_REP would add the kernel's
        // software repeats to them and every held key would repeat twice as fast.
        libevdev_disable_event_type(device.evdev, EV_REP);
        if (libevdev_uinput_create_from_device(device.evdev, LIBEVDEV_UINPUT_OPEN_MANAGED, &device.clone) < 0)
            device.clone = nullptr;
        libevdev_set_name(device.evdev, original.c_str());
    }
    // The clone comes first: a grab without one would cut the keyboard off from the desktop. If
    // keys are held the clone is kept, and run tries the grab again after later events.
    if (!device.clone || device.grabbed) return;
    // Grabbing while a key is held would leave the display server with that key down on the
    // original device forever (its release would reach only the clone): wait until all are up.
    const auto state = readKeyState(device.fd);
    if (!state || state->any()) return;
    if (libevdev_grab(device.evdev, LIBEVDEV_GRAB) == 0) {
        // Output starts only with the grab; before it, the desktop would receive each key twice,
        // from the device and from the clone.
        device.grabbed = true;
        device.reader->setOutput(libevdev_uinput_get_fd(device.clone));
    }
}

void EvdevKeyboardEventTap::addDevice(udev_device* udevDevice) {
    if (!isKeyDeviceNode(udevDevice)) return;
    const std::string node = udev_device_get_devnode(udevDevice);
    {
        // A device can be announced after open already found it, so a known node is skipped.
        std::lock_guard lock(devicesMutex_);
        for (const auto& device : devices_)
            if (device->node == node) return;
    }
    std::string reason;
    auto device = openDevice(node, reason);
    if (!device) return;
    if (!wanted(*device)) {
        closeDevice(*device);
        return;
    }
    // Done before the device joins the list, while no other thread can see it, so the lock is not
    // held during the grab.
    takeHold(*device);
    std::lock_guard lock(devicesMutex_);
    devices_.push_back(std::move(device));
}

void EvdevKeyboardEventTap::run(const Filter& outerFilter) {
    pthread_setname_np(pthread_self(), "Vocalith keys");
    // The trigger handed on with a chord goes down on the clone of the keyboard that holds
    // it, which may be another than the one the chord's key came from; its repeats and its
    // release then pass through that clone as usual.
    const Filter filter = [&](const KeyEvent& event) {
        // Moved before the filter is asked, so the Fn press that changes the trigger already
        // counts as the trigger's own.
        if (triggerKeyName_.empty()) triggerKeyCode_ = defaultTriggerAfter(triggerKeyCode_, event);
        const Verdict verdict = outerFilter(event);
        if (verdict != Verdict::passAfterTriggerPress) return verdict;
        // Keyboards on which the trigger is not down, or that have no output, ignore this. The
        // reader writes the press ahead of the frame it is handling, so the chord arrives in
        // order.
        for (const auto& device : devices_) device->reader->emitPressIfHeld(triggerKeyCode_);
        return Verdict::pass;
    };
    for (auto& device : devices_) takeHold(*device);
    std::vector<pollfd> polled;
    while (true) {
        polled.clear();
        polled.push_back({stopFd_, POLLIN, 0});
        // poll skips a descriptor of -1, so slot 1 stays in place without a monitor and device i
        // is at slot i + 2.
        polled.push_back({monitor_ ? udev_monitor_get_fd(monitor_) : -1, POLLIN, 0});
        for (const auto& device : devices_) polled.push_back({device->fd, POLLIN, 0});
        if (::poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (polled[0].revents) break;
        if (polled[1].revents & POLLIN) {
            if (udev_device* changed = udev_monitor_receive_device(monitor_)) {
                const char* action = udev_device_get_action(changed);
                if (action && std::string_view(action) == "add") addDevice(changed);
                // Removal shows as ENODEV on the device's own descriptor.
                udev_device_unref(changed);
            }
        }
        // Devices added above are polled next round: only the first ones have results here.
        const std::size_t count = polled.size() - 2;
        // Goes backwards so that erasing one device does not shift those still to be visited: with
        // three devices, removing number 1 leaves number 0 where it was.
        for (std::size_t i = count; i-- > 0;) {
            const short revents = polled[i + 2].revents;
            if (!revents) continue;
            Device& device = *devices_[i];
            // Pumped even when poll reports a hang-up, so records that are still readable reach
            // the filter before the device is closed.
            const bool gone = device.reader->pump(filter) == EvdevKeyReader::Status::gone ||
                              (revents & (POLLERR | POLLHUP | POLLNVAL));
            if (gone) {
                std::lock_guard lock(devicesMutex_);
                closeDevice(device);
                devices_.erase(devices_.begin() + static_cast<std::ptrdiff_t>(i));
            } else if (!device.grabbed) {
                // Retried after each batch of events, since the release that lets go of the last
                // key arrives as one.
                takeHold(device);
            }
        }
    }
    closeAll();
}

// The counter is not read back, so a stop sent before run starts polling still ends it in the
// first round. After closeAll the descriptor is -1 and this does nothing.
void EvdevKeyboardEventTap::stop() {
    std::lock_guard lock(devicesMutex_);
    if (stopFd_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto wrote = ::write(stopFd_, &one, sizeof one);
}

void EvdevKeyboardEventTap::reenable() {
    for (auto& device : devices_) takeHold(*device);
}

// Asks the kernel for each device's present state instead of relying on records read so far. The
// lock keeps the descriptors open meanwhile.
bool EvdevKeyboardEventTap::isTriggerKeyDown() const {
    std::lock_guard lock(devicesMutex_);
    for (const auto& device : devices_) {
        const auto state = readKeyState(device->fd);
        if (state && (*state)[static_cast<std::size_t>(triggerKeyCode_.load())]) return true;
    }
    return false;
}

// Takes no lock; for a device in the list, the caller holds devicesMutex_. The descriptor is
// closed last because the ungrab still goes through it.
void EvdevKeyboardEventTap::closeDevice(Device& device) {
    if (device.grabbed) libevdev_grab(device.evdev, LIBEVDEV_UNGRAB);
    if (device.clone) libevdev_uinput_destroy(device.clone);
    if (device.evdev) libevdev_free(device.evdev);
    if (device.fd >= 0) ::close(device.fd);
    device = Device{};
}

// Runs at the end of run, after a failed open and in the destructor, so each handle is cleared
// once released and a repeated call finds nothing to do.
void EvdevKeyboardEventTap::closeAll() {
    std::lock_guard lock(devicesMutex_);
    for (auto& device : devices_) closeDevice(*device);
    devices_.clear();
    if (monitor_) udev_monitor_unref(monitor_);
    monitor_ = nullptr;
    if (udev_) udev_unref(udev_);
    udev_ = nullptr;
    if (stopFd_ >= 0) ::close(stopFd_);
    stopFd_ = -1;
}

}  // namespace murmurline

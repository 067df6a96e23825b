#pragma once

#include "Platform/KeyboardEventTap.h"
#include "Platform/Linux/EvdevKeyReader.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct libevdev;
struct libevdev_uinput;
struct udev;
struct udev_monitor;
struct udev_device;

namespace murmurline {

// The keyboard watch below the display server: every keyboard that can type the trigger key
// or Escape is grabbed (EVIOCGRAB), and what the filter lets through is re-emitted unchanged
// by a uinput clone of the device. Works under X11 and Wayland alike; needs read access to
// /dev/input/event* and write access to /dev/uinput.
class EvdevKeyboardEventTap final : public KeyboardEventTap {
public:
    // Names the clones carry, so that they are never taken for keyboards to watch.
    static constexpr std::string_view cloneNameSuffix = " (Vocalith passthrough)";

    // The evdev code of a key name such as "KEY_F13"; nothing for an unknown name.
    static std::optional<int> keyCodeNamed(std::string_view name);
    static std::string keyName(int code);

    // `triggerKeyName` empty: Right Control, until a keyboard sends KEY_FN, which is then the
    // trigger key from that event on.
    explicit EvdevKeyboardEventTap(std::string triggerKeyName = {});

    // The trigger key after `event` when no preference names one: KEY_FN once a keyboard
    // has sent its press. Declaring KEY_FN proves nothing, as remapping tools' virtual
    // keyboards declare every key and many keyboards handle Fn in their firmware.
    static int defaultTriggerAfter(int current, const KeyEvent& event);
    ~EvdevKeyboardEventTap() override;

    bool open(std::string& whyNot) override;
    void run(const Filter& filter) override;
    void stop() override;
    void reenable() override;
    bool canConsume() const override { return true; }
    int triggerKeyCode() const override { return triggerKeyCode_.load(); }
    std::string name() const override { return "evdev"; }
    bool isTriggerKeyDown() const override;

private:
    struct Device {
        std::string node;
        int fd = -1;
        libevdev* evdev = nullptr;
        libevdev_uinput* clone = nullptr;
        bool grabbed = false;
        std::unique_ptr<EvdevKeyReader> reader;
    };

    std::unique_ptr<Device> openDevice(const std::string& node, std::string& whyNot) const;
    bool wanted(const Device& device) const;
    void addDevice(udev_device* device);
    void takeHold(Device& device);
    void closeDevice(Device& device);
    void closeAll();

    std::string triggerKeyName_;
    // Changed only on the tap's thread, and only when no preference names the key.
    std::atomic<int> triggerKeyCode_{0};
    int stopFd_ = -1;
    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    // The device list is changed only on the tap's thread, and read under the lock from any
    // thread for the hardware key state.
    mutable std::mutex devicesMutex_;
    std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace murmurline

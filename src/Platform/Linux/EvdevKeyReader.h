#pragma once

#include "Platform/KeyboardEventTap.h"

#include <linux/input.h>

#include <bitset>
#include <functional>
#include <optional>
#include <vector>

namespace murmurline {

// Reads one evdev device's input_event records, asks the filter about every key event, and
// writes what is not consumed, unchanged and frame by frame, to a re-emission descriptor
// (the device's uinput clone). After SYN_DROPPED the kernel has thrown events away, a key-up
// perhaps: the rest of that frame is discarded and the key state read back from the device,
// and every key that changed meanwhile is replayed as a key event, so no key stays down.
class EvdevKeyReader {
public:
    using KeyState = std::bitset<KEY_CNT>;
    // The device's key state now (EVIOCGKEY); nothing when the device is gone.
    using KeyStateQuery = std::function<std::optional<KeyState>()>;

    enum class Status { drained, gone };

    // `outputFd` -1 re-emits nothing (the device is not grabbed: others read it directly).
    EvdevKeyReader(int inputFd, int outputFd, KeyStateQuery keyState);

    // Handles every record readable now without blocking.
    Status pump(const KeyboardEventTap::Filter& filter);

    void setOutput(int outputFd) { outputFd_ = outputFd; }
    // Re-emits a press of `keyCode` at once when it is down on this device: a key that was
    // kept back while held and is now handed on. False when it is not down here, or nothing
    // is re-emitted.
    bool emitPressIfHeld(int keyCode);
    // Keys down as the records so far tell.
    const KeyState& keysDown() const { return keysDown_; }

private:
    void handle(const input_event& event, const KeyboardEventTap::Filter& filter);
    bool resync(const input_event& report, const KeyboardEventTap::Filter& filter);
    void handleKey(const input_event& event, const KeyboardEventTap::Filter& filter);
    void flush();
    void write(const input_event* events, std::size_t count);

    int inputFd_;
    int outputFd_;
    KeyStateQuery keyState_;
    KeyState keysDown_;
    bool dropping_ = false;
    bool gone_ = false;
    std::vector<input_event> frame_;
};

}  // namespace murmurline

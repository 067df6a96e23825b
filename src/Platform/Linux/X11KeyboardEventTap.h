#pragma once

#include "Concurrency/Clock.h"
#include "Platform/KeyboardEventTap.h"

#include <atomic>
#include <bitset>
#include <mutex>
#include <string>

struct _XDisplay;

namespace murmurline {

// The keyboard watch of an X11 session: XInput2 raw key events on the root window feed the
// filter, and passive grabs keep the trigger key (always) and Escape (while capture is on)
// from the focused application, since X has no per-event verdict. X key codes stop at 255,
// so this watch never sees KEY_FN; its default trigger key is Right Control. Key events are
// stamped with `clock`, as X event times are on the server's own clock.
//
// While the trigger key is held, its grab sends every other key to this watch as well: keys
// typed during a hold do not reach the focused application.
class X11KeyboardEventTap final : public KeyboardEventTap {
public:
    explicit X11KeyboardEventTap(const Clock& clock, std::string triggerKeyName = {});
    ~X11KeyboardEventTap() override;

    bool open(std::string& whyNot) override;
    void run(const Filter& filter) override;
    void stop() override;
    void reenable() override;
    bool canConsume() const override { return triggerGrabbed_; }
    int triggerKeyCode() const override { return triggerKeyCode_; }
    void setEscapeCaptureEnabled(bool enabled) override;
    std::string name() const override { return "X11"; }
    bool isTriggerKeyDown() const override;

private:
    bool grabKey(int xKeyCode);
    void closeAll();

    const Clock& clock_;
    std::string triggerKeyName_;
    int triggerKeyCode_ = 0;
    int xiOpcode_ = 0;
    int stopFd_ = -1;
    _XDisplay* events_ = nullptr;  // the tap's thread only: raw key events
    // Grabs and key-state queries, from any thread under the lock. Key events that the grabs
    // steer here are read and dropped by the tap's thread.
    mutable std::mutex grabsMutex_;
    _XDisplay* grabs_ = nullptr;
    std::atomic<bool> triggerGrabbed_{false};
    bool escapeGrabbed_ = false;
    std::bitset<256> down_;  // the tap's thread only: tells repeats from presses
};

}  // namespace murmurline

#pragma once

#include "Concurrency/Clock.h"
#include "Platform/KeyboardEventTap.h"

#include <array>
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
// While the trigger key is held, its grab sends every other key to this watch as well. A
// trigger that other applications use as a modifier (Right Control) is grabbed so that the
// keyboard waits at each key of the hold until the filter has judged it: a key that makes
// the hold a chord is replayed to the focused application, whose modifier state has the
// trigger down, and the trigger is left ungrabbed until its release so that the rest of the
// chord reaches the application too. Any other trigger keeps the keys typed during a hold
// from the focused application.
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
    bool grabKey(int xKeyCode, bool waitForVerdicts = false);
    void handleRawEvents(const Filter& filter);
    void handleGrabbedEvents(const Filter& filter);
    void closeAll();
    // After a round trip on the grab connection from another thread: see the definition.
    void wakeForQueuedEventsLocked() const;

    const Clock& clock_;
    std::string triggerKeyName_;
    int triggerKeyCode_ = 0;
    int xiOpcode_ = 0;
    int stopFd_ = -1;
    int wakeFd_ = -1;  // tells the tap's thread to look at the grab connection's queue
    _XDisplay* events_ = nullptr;  // the tap's thread only: raw key events
    // Grabs and key-state queries, from any thread under the lock. Key events that the grabs
    // steer here are read and dropped by the tap's thread.
    mutable std::mutex grabsMutex_;
    _XDisplay* grabs_ = nullptr;
    std::atomic<bool> triggerGrabbed_{false};
    bool escapeGrabbed_ = false;
    std::bitset<256> down_;  // the tap's thread only: tells repeats from presses
    // The tap's thread only: the filter's verdict on each key's latest press, and whether the
    // trigger's grab is lifted for a chord until the trigger goes up.
    std::array<Verdict, 256> pressVerdicts_{};
    bool triggerLentToChord_ = false;
    bool chordsPass_ = false;
};

}  // namespace murmurline

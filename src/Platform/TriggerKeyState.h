#pragma once

namespace murmurline {

// The hardware state of the dictation trigger key, read past any event stream: how a
// release that never arrived as an event is noticed. Callable from the main thread.
class TriggerKeyState {
public:
    virtual ~TriggerKeyState() = default;

    // Whether the key is physically down now. False when no keyboard can tell.
    virtual bool isTriggerKeyDown() const = 0;
};

}  // namespace murmurline

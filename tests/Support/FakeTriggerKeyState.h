#pragma once

#include "Platform/TriggerKeyState.h"

namespace murmurline {

// A trigger key whose hardware state the test sets.
class FakeTriggerKeyState final : public TriggerKeyState {
public:
    bool isTriggerKeyDown() const override { return down; }

    bool down = false;
};

}  // namespace murmurline

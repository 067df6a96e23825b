#pragma once

#include "Platform/KeyEventPoster.h"
#include "Support/TimedCallLog.h"

namespace murmurline {

class FakeKeyEventPoster final : public KeyEventPoster {
public:
    explicit FakeKeyEventPoster(TimedCallLog& log) : log_(log) {}

    bool mayPostKeyEvents() const override { return mayPost; }
    bool postPaste() override {
        log_.add(pasteFails ? "paste failed" : "paste");
        return !pasteFails;
    }

    bool mayPost = true;
    bool pasteFails = false;

private:
    TimedCallLog& log_;
};

}  // namespace murmurline

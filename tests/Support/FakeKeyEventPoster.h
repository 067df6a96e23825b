#pragma once

#include "Platform/KeyEventPoster.h"
#include "Support/TimedCallLog.h"

#include <string>

namespace murmurline {

class FakeKeyEventPoster final : public KeyEventPoster {
public:
    explicit FakeKeyEventPoster(TimedCallLog& log) : log_(log) {}

    bool mayPostKeyEvents() const override { return mayPost; }
    PasteKeys pasteKeysForFocusedWindow() const override { return focusedWindowKeys; }
    // "paste" for Control+V, "paste Shift+Insert" for other keys.
    bool postPaste(PasteKeys keys) override {
        const std::string sent = keys == PasteKeys::controlV ? "" : " " + std::string(describe(keys));
        log_.add(pasteFails ? "paste failed" : "paste" + sent);
        return !pasteFails;
    }

    bool mayPost = true;
    bool pasteFails = false;
    PasteKeys focusedWindowKeys = PasteKeys::controlV;

private:
    TimedCallLog& log_;
};

}  // namespace murmurline

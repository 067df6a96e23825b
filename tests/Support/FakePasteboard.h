#pragma once

#include "Platform/Pasteboard.h"
#include "Support/TimedCallLog.h"

#include <string>

namespace murmurline {

class FakePasteboard final : public Pasteboard {
public:
    explicit FakePasteboard(TimedCallLog& log) : log_(log) {}

    bool replaceContents(std::string_view text) override {
        log_.add(refuses ? "write refused" : "write " + std::string(text));
        if (refuses) return false;
        contents = std::string(text);
        return true;
    }

    std::string contents = "what was there before";
    bool refuses = false;

private:
    TimedCallLog& log_;
};

}  // namespace murmurline

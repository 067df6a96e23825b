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

    bool replacePrimarySelection(std::string_view text) override {
        log_.add(refusesPrimary ? "primary refused" : "primary " + std::string(text));
        if (refusesPrimary) return false;
        primary = std::string(text);
        return true;
    }

    std::string contents = "what was there before";
    std::string primary = "what was selected before";
    bool refuses = false;
    bool refusesPrimary = false;

private:
    TimedCallLog& log_;
};

}  // namespace murmurline

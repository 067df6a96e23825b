#pragma once

#include "Base/Logger.h"

namespace murmurline {

// The application's two log channels, each created once on first use and safe from any
// thread: "audio" for the microphone capture alone, "dictation" for dictation control and
// the update controller.
struct VocalithLog {
    static constexpr std::string_view audioCategory = "audio";
    static constexpr std::string_view dictationCategory = "dictation";

    static const Logger& audio();
    static const Logger& dictation();
};

}  // namespace murmurline

#pragma once

#include "Background/DictationShortcutEvent.h"

#include <functional>

namespace murmurline {

// Where the coordinator gets the trigger key's events from, and how it steers Escape capture.
// The application's is the Fn shortcut monitor over a keyboard tap.
class ShortcutMonitor {
public:
    using Handler = std::function<void(const DictationShortcutEvent&)>;

    virtual ~ShortcutMonitor() = default;

    // Replaces any running watch; each event reaches `handler` in its own main-loop job.
    virtual void start(Handler handler) = 0;
    virtual void stop() = 0;
    // Forgets a press whose release was lost, so that the next key-down reports a press.
    virtual void resetFnKeyState() = 0;
    virtual void setEscapeCaptureEnabled(bool enabled) = 0;
};

}  // namespace murmurline

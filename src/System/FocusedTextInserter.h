#pragma once

#include "Concurrency/Clock.h"
#include "Concurrency/Task.h"
#include "Platform/KeyEventPoster.h"
#include "Platform/Pasteboard.h"
#include "Platform/Workspace.h"
#include "System/TextInsertionResult.h"

#include <chrono>
#include <optional>
#include <string>

namespace murmurline {

// Delivers a finished transcript: always onto the pasteboard, then, when keyboard events may
// be posted and the target comes to the front, as a paste into it. A main-thread object
// without state; its waits suspend without blocking the main thread.
class FocusedTextInserter final {
public:
    static constexpr Duration activationCheckInterval = std::chrono::milliseconds(50);
    static constexpr int maximumActivationWaits = 6;
    static constexpr Duration pasteDelay = std::chrono::milliseconds(80);

    FocusedTextInserter(Pasteboard& pasteboard, Workspace& workspace, KeyEventPoster& keys,
                        Clock& clock);

    // Throws MurmurlineError::clipboardWriteFailed when the pasteboard refuses the text, and
    // MurmurlineError::pasteEventFailed when the paste cannot be posted (the text stays on
    // the pasteboard).
    Task<TextInsertionResult> insert(std::string text, std::optional<ProcessId> targetProcess);

private:
    Pasteboard& pasteboard_;
    Workspace& workspace_;
    KeyEventPoster& keys_;
    Clock& clock_;
};

}  // namespace murmurline

#include "System/FocusedTextInserter.h"

#include "Concurrency/CancellationError.h"
#include "Concurrency/Sleep.h"
#include "Models/MurmurlineError.h"
#include "System/VocalithLog.h"

namespace murmurline {
namespace {

// A focused window whose owner the desktop does not name is taken as the target's: our own
// windows never hold the focus while a dictation is delivered, so it is the application the
// user is typing into.
bool isInFront(const std::optional<FrontmostApplication>& front, ProcessId target) {
    return front && (!front->processId || *front->processId == target);
}

// A cancelled wait counts as done: the delivery goes on, only sooner.
Task<void> waitIgnoringCancellation(Clock& clock, Duration duration) {
    try {
        co_await sleepFor(clock, duration);
    } catch (const CancellationError&) {
    }
}

}  // namespace

FocusedTextInserter::FocusedTextInserter(Pasteboard& pasteboard, Workspace& workspace, KeyEventPoster& keys,
                                         Clock& clock)
    : pasteboard_(pasteboard), workspace_(workspace), keys_(keys), clock_(clock) {}

Task<TextInsertionResult> FocusedTextInserter::insert(std::string text, std::optional<ProcessId> targetProcess) {
    if (!pasteboard_.replaceContents(text)) throw MurmurlineError::clipboardWriteFailed();
    if (!keys_.mayPostKeyEvents()) co_return TextInsertionResult::copiedToClipboard;
    if (!targetProcess || *targetProcess == workspace_.currentProcessId())
        co_return TextInsertionResult::copiedToClipboard;
    const ProcessId target = *targetProcess;
    if (!workspace_.isRunning(target)) co_return TextInsertionResult::copiedToClipboard;

    if (!isInFront(workspace_.frontmostApplication(), target)) {
        workspace_.activate(target);
        bool inFront = isInFront(workspace_.frontmostApplication(), target);
        for (int waits = 0; !inFront && waits < maximumActivationWaits; ++waits) {
            co_await waitIgnoringCancellation(clock_, activationCheckInterval);
            inFront = isInFront(workspace_.frontmostApplication(), target);
        }
        if (!inFront) co_return TextInsertionResult::copiedToClipboard;
    }

    // Asked after the activation: the window in front now is the one the keys reach. Asked
    // before the wait, so that its round trips to the display server do not lengthen it.
    const KeyEventPoster::PasteKeys keys = keys_.pasteKeysForFocusedWindow();
    // A terminal that pastes only the primary selection finds the text there too; refused,
    // the text is still on the clipboard and the keys paste whatever the selection holds.
    if (keys == KeyEventPoster::PasteKeys::shiftInsert && !pasteboard_.replacePrimarySelection(text))
        VocalithLog::dictation().error("The primary selection refused the text; it is on the clipboard only.");
    co_await waitIgnoringCancellation(clock_, pasteDelay);
    if (!keys_.postPaste(keys)) throw MurmurlineError::pasteEventFailed();
    VocalithLog::dictation().info("Sent " + std::string(KeyEventPoster::describe(keys)) + " to paste");
    co_return TextInsertionResult::pasted;
}

}  // namespace murmurline

#include "System/FocusedTextInserter.h"

#include "Models/MurmurlineError.h"
#include "Support/FakeKeyEventPoster.h"
#include "Support/FakePasteboard.h"
#include "Support/FakeWorkspace.h"
#include "Support/ManualRuntime.h"
#include "Support/RecordingSystemLog.h"
#include "Base/Logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace murmurline {
namespace {

using namespace std::chrono_literals;

constexpr ProcessId target = 42;
constexpr ProcessId other = 7;
const std::string text = "héllo it’s dictated";

struct Desktop {
    ManualRuntime runtime;
    TimedCallLog log{runtime.clock};
    FakePasteboard pasteboard{log};
    FakeWorkspace workspace{log};
    FakeKeyEventPoster keys{log};
    FocusedTextInserter inserter{pasteboard, workspace, keys, runtime.clock};

    Desktop() {
        workspace.running.insert({target, other});
        workspace.front = FrontmostApplication{other};
    }

    // The result, or the case of the error it threw.
    std::variant<TextInsertionResult, MurmurlineError::Case> insert(std::optional<ProcessId> process) {
        auto handle = runtime.start(inserter.insert(text, process));
        runtime.advance(1s);
        EXPECT_TRUE(handle.isDone());
        try {
            return handle.result();
        } catch (const MurmurlineError& error) {
            return error.errorCase();
        }
    }
};

// The checks and waits of a target that shows in front after `waits` waits: "frontmost"
// every 50 ms from the activation on.
std::vector<std::string> activationChecks(int waits) {
    std::vector<std::string> calls{"0 frontmost", "0 activate 42", "0 frontmost"};
    for (int wait = 1; wait <= waits; ++wait) calls.push_back(std::to_string(wait * 50) + " frontmost");
    return calls;
}

std::vector<std::string> operator+(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST(FocusedTextInserter, DeliversByPasteOrLeavesTheTextOnThePasteboard) {
    const std::string write = "0 write " + text;
    const struct Case {
        const char* name;
        std::function<void(Desktop&)> arrange;
        std::optional<ProcessId> process;
        std::variant<TextInsertionResult, MurmurlineError::Case> outcome;
        std::vector<std::string> calls;
    } cases[] = {
        {"no permission to post keys", [](Desktop& d) { d.keys.mayPost = false; }, target,
         TextInsertionResult::copiedToClipboard, {write}},
        {"no target", [](Desktop&) {}, std::nullopt, TextInsertionResult::copiedToClipboard, {write}},
        {"the target is this process", [](Desktop&) {}, 100, TextInsertionResult::copiedToClipboard, {write}},
        {"the target has quit", [](Desktop& d) { d.workspace.running.erase(target); }, target,
         TextInsertionResult::copiedToClipboard, {write, "0 isRunning 42"}},
        {"already in front", [](Desktop& d) { d.workspace.front = FrontmostApplication{target}; }, target,
         TextInsertionResult::pasted, {write, "0 isRunning 42", "0 frontmost", "80 paste"}},
        {"a focused window of unknown owner",
         [](Desktop& d) { d.workspace.front = FrontmostApplication{std::nullopt}; }, target,
         TextInsertionResult::pasted, {write, "0 isRunning 42", "0 frontmost", "80 paste"}},
        {"nothing in front, the target shows at once", [](Desktop& d) { d.workspace.front.reset(); }, target,
         TextInsertionResult::pasted, std::vector{write, std::string("0 isRunning 42")} + activationChecks(0) + std::vector<std::string>{"80 paste"}},
        {"never comes to the front", [](Desktop& d) { d.workspace.checksBeforeActivationShows = -1; }, target,
         TextInsertionResult::copiedToClipboard, std::vector{write, std::string("0 isRunning 42")} + activationChecks(6)},
        {"the pasteboard refuses the text", [](Desktop& d) { d.pasteboard.refuses = true; }, target,
         MurmurlineError::Case::clipboardWriteFailed, {"0 write refused"}},
        // xterm pastes only the primary selection: the text goes there too, just before the
        // keys, and the clipboard keeps it.
        {"a terminal that pastes the primary selection",
         [](Desktop& d) {
             d.workspace.front = FrontmostApplication{target};
             d.keys.focusedWindowKeys = KeyEventPoster::PasteKeys::shiftInsert;
         },
         target, TextInsertionResult::pasted,
         {write, "0 isRunning 42", "0 frontmost", "0 primary " + text, "80 paste Shift+Insert"}},
        {"the primary selection refuses the text: the keys are sent all the same",
         [](Desktop& d) {
             d.workspace.front = FrontmostApplication{target};
             d.keys.focusedWindowKeys = KeyEventPoster::PasteKeys::shiftInsert;
             d.pasteboard.refusesPrimary = true;
         },
         target, TextInsertionResult::pasted,
         {write, "0 isRunning 42", "0 frontmost", "0 primary refused", "80 paste Shift+Insert"}},
        {"a terminal that pastes the clipboard on Control+Shift+V",
         [](Desktop& d) {
             d.workspace.front = FrontmostApplication{target};
             d.keys.focusedWindowKeys = KeyEventPoster::PasteKeys::controlShiftV;
         },
         target, TextInsertionResult::pasted, {write, "0 isRunning 42", "0 frontmost", "80 paste Control+Shift+V"}},
        {"the paste cannot be posted",
         [](Desktop& d) {
             d.workspace.front = FrontmostApplication{target};
             d.keys.pasteFails = true;
         },
         target, MurmurlineError::Case::pasteEventFailed,
         {write, "0 isRunning 42", "0 frontmost", "80 paste failed"}},
    };
    for (const Case& c : cases) {
        Desktop desktop;
        c.arrange(desktop);
        EXPECT_EQ(desktop.insert(c.process), c.outcome) << c.name;
        EXPECT_EQ(desktop.log.calls(), c.calls) << c.name;
        const std::string left = desktop.pasteboard.refuses ? "what was there before" : text;
        EXPECT_EQ(desktop.pasteboard.contents, left) << c.name;
    }
}

TEST(FocusedTextInserter, TheLogSaysWhichKeysWereSent) {
    const struct {
        KeyEventPoster::PasteKeys keys;
        const char* line;
    } cases[] = {
        {KeyEventPoster::PasteKeys::controlV, "Sent Control+V to paste"},
        {KeyEventPoster::PasteKeys::controlShiftV, "Sent Control+Shift+V to paste"},
        {KeyEventPoster::PasteKeys::shiftInsert, "Sent Shift+Insert to paste"},
    };
    for (const auto& c : cases) {
        auto journal = std::make_shared<RecordingSystemLog>();
        const auto previous = Logger::installDestination(journal);
        Desktop desktop;
        desktop.workspace.front = FrontmostApplication{target};
        desktop.keys.focusedWindowKeys = c.keys;
        EXPECT_EQ(desktop.insert(target), (std::variant<TextInsertionResult, MurmurlineError::Case>(
                                              TextInsertionResult::pasted)));
        Logger::installDestination(previous);
        const auto lines = journal->lines();
        EXPECT_TRUE(std::ranges::any_of(lines, [&](const auto& line) {
            return line.level == SystemLog::Level::info && line.message == c.line;
        })) << c.line;
    }
}

TEST(FocusedTextInserter, GivesTheTargetSixWaitsToComeToTheFront) {
    for (int waits = 0; waits <= FocusedTextInserter::maximumActivationWaits; ++waits) {
        Desktop desktop;
        desktop.workspace.checksBeforeActivationShows = waits;
        EXPECT_EQ(desktop.insert(target), (std::variant<TextInsertionResult, MurmurlineError::Case>(TextInsertionResult::pasted)))
            << waits << " waits";
        const std::vector<std::string> expected = std::vector<std::string>{"0 write " + text, "0 isRunning 42"} +
                                                  activationChecks(waits) +
                                                  std::vector{std::to_string(waits * 50 + 80) + " paste"};
        EXPECT_EQ(desktop.log.calls(), expected) << waits << " waits";
    }
}

TEST(FocusedTextInserter, ACancelledDeliveryStillPastesWithoutWaiting) {
    Desktop desktop;
    desktop.workspace.checksBeforeActivationShows = 2;
    auto handle = desktop.runtime.start(desktop.inserter.insert(text, target));
    desktop.runtime.runUntilIdle();
    handle.cancel();
    desktop.runtime.runUntilIdle();
    ASSERT_TRUE(handle.isDone());
    EXPECT_EQ(handle.result(), TextInsertionResult::pasted);
    EXPECT_EQ(desktop.log.calls(), (std::vector<std::string>{"0 write " + text, "0 isRunning 42", "0 frontmost",
                                                             "0 activate 42", "0 frontmost", "0 frontmost",
                                                             "0 frontmost", "0 paste"}));
}

}  // namespace
}  // namespace murmurline

/*
 * Checks the Wayland workspace first by itself and then beneath the text inserter. By itself it
 * has to report an application in front whose process is unknown, keep that answer after an
 * activation, and tell live process identifiers from dead ones. Beneath the inserter it is paired
 * with a fake pasteboard and a fake key poster that write into one timed log on a manual clock, so
 * the order and the timing of the calls are compared as plain text.
 */
#include "Platform/Linux/WaylandWorkspace.h"

#include "Support/FakeKeyEventPoster.h"
#include "Support/FakePasteboard.h"
#include "Support/ManualRuntime.h"
#include "System/FocusedTextInserter.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace murmurline {
namespace {

using namespace std::chrono_literals;

// The identifier of a process that has ended and been reaped.
ProcessId endedProcess() {
    // The child leaves through _exit, so the test process's exit handlers and buffered output are
    // not run a second time. The wait matters as well: an unreaped child stays a zombie, whose
    // identifier still exists.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return static_cast<ProcessId>(child);
}

TEST(WaylandWorkspace, SomeWindowOfUnknownOwnerIsAlwaysInFront) {
    WaylandWorkspace workspace;
    EXPECT_EQ(workspace.currentProcessId(), ::getpid());
    EXPECT_EQ(workspace.frontmostApplication(), FrontmostApplication{std::nullopt});
    workspace.activate(static_cast<ProcessId>(::getppid()));
    EXPECT_EQ(workspace.frontmostApplication(), FrontmostApplication{std::nullopt}) << "activation changes nothing";

    // The parent process stands for a live process that is not this one.
    const struct {
        const char* name;
        ProcessId process;
        bool running;
    } cases[] = {
        {"a live process", static_cast<ProcessId>(::getppid()), true},
        {"this process", static_cast<ProcessId>(::getpid()), true},
        {"an ended process", endedProcess(), false},
        {"the focused window of an unknown owner", focusedWindowOfUnknownOwner, true},
        {"a negative identifier", -1, false},
    };
    for (const auto& c : cases) EXPECT_EQ(workspace.isRunning(c.process), c.running) << c.name;
}

// The whole delivery on a Wayland desktop: the paste follows the clipboard write by 80 ms,
// without activation and without waiting for the target to come to the front.
TEST(WaylandWorkspace, LetsTheInserterPasteIntoTheFocusedWindow) {
    const std::string text = "dictated on Wayland";
    const struct {
        const char* name;
        std::optional<ProcessId> target;
        TextInsertionResult result;
        // Each entry is the time in milliseconds and the call, so "80 paste" is a paste 80 ms
        // after the start.
        std::vector<std::string> calls;
    } cases[] = {
        {"a live target", static_cast<ProcessId>(::getppid()), TextInsertionResult::pasted,
         {"0 write " + text, "80 paste"}},
        {"a target that has ended", endedProcess(), TextInsertionResult::copiedToClipboard, {"0 write " + text}},
        {"this application", static_cast<ProcessId>(::getpid()), TextInsertionResult::copiedToClipboard,
         {"0 write " + text}},
        {"no target", std::nullopt, TextInsertionResult::copiedToClipboard, {"0 write " + text}},
    };
    for (const auto& c : cases) {
        ManualRuntime runtime;
        TimedCallLog log{runtime.clock};
        FakePasteboard pasteboard{log};
        FakeKeyEventPoster keys{log};
        WaylandWorkspace workspace;
        FocusedTextInserter inserter{pasteboard, workspace, keys, runtime.clock};
        auto handle = runtime.start(inserter.insert(text, c.target));
        // One second goes well past the 80 ms pause, so a paste that should not happen would be in
        // the log too.
        runtime.advance(1s);
        ASSERT_TRUE(handle.isDone()) << c.name;
        EXPECT_EQ(handle.result(), c.result) << c.name;
        EXPECT_EQ(log.calls(), c.calls) << c.name;
    }
}

}  // namespace
}  // namespace murmurline

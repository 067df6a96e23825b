/*
 * Feeds key events by hand through a fake keyboard tap and checks the monitor's two answers to
 * them: the verdict it returns to the tap at once, and the dictation events it hands to its
 * handler later. The second answer waits as jobs in a ManualExecutor, so a test's vector stays
 * empty until runUntilIdle. Each test builds its own monitor from a list of tap factories and
 * starts it before feeding. The fixture swaps a recording log in and puts the earlier one back,
 * which lets tests read what the monitor logged.
 */
#include "Background/FnShortcutMonitor.h"

#include <gtest/gtest.h>

#include "Background/FakeKeyboardEventTap.h"
#include "Concurrency/ManualExecutor.h"
#include "Support/RecordingSystemLog.h"

#include <algorithm>
#include <vector>

namespace murmurline {
namespace {

using Kind = KeyboardEventTap::KeyEvent::Kind;
using Verdict = KeyboardEventTap::Verdict;

Timestamp at(int ms) { return Timestamp(std::chrono::milliseconds(ms)); }

// `flag` is the key's state in a flagsChanged event, true for down; a keyDown or keyUp tells this
// by its kind and leaves it false.
KeyboardEventTap::KeyEvent key(Kind kind, int code, int ms, bool repeat = false, bool flag = false) {
    return {kind, code, repeat, flag, at(ms)};
}

DictationShortcutEvent pressed(int ms) { return DictationShortcutEvent::fn(FnKeyTransition::pressed(at(ms))); }
DictationShortcutEvent released(int ms) { return DictationShortcutEvent::fn(FnKeyTransition::released(at(ms))); }

class FnShortcutMonitorTest : public ::testing::Test {
protected:
    void SetUp() override { previousLog_ = Logger::installDestination(log); }
    void TearDown() override { Logger::installDestination(previousLog_); }

    // The handler keeps a reference, so the vector must live as long as a queued job may still
    // call it.
    FnShortcutMonitor::Handler recordInto(std::vector<DictationShortcutEvent>& events) {
        return [&events](const DictationShortcutEvent& event) { events.push_back(event); };
    }

    std::shared_ptr<RecordingSystemLog> log = std::make_shared<RecordingSystemLog>();
    Logger logger{"test", "dictation"};
    ManualExecutor mainLoop;
    std::shared_ptr<FakeKeyboard> keyboard = std::make_shared<FakeKeyboard>();
    // Read once, when the fixture is built, so it must be declared after `keyboard`. It keeps the
    // old code when a test later changes keyboard->triggerKeyCode.
    int trigger = keyboard->triggerKeyCode;

private:
    std::shared_ptr<SystemLog> previousLog_;
};

TEST_F(FnShortcutMonitorTest, DeliversEachChangeInItsOwnMainLoopJobInOrder) {
    FnShortcutMonitor monitor(mainLoop, logger, {keyboard->factory()});
    std::vector<DictationShortcutEvent> events;
    monitor.start(recordInto(events));
    ASSERT_TRUE(monitor.isActive());

    EXPECT_EQ(keyboard->feed(key(Kind::keyDown, trigger, 10)), Verdict::consume);
    EXPECT_EQ(keyboard->feed(key(Kind::keyDown, trigger, 40, true)), Verdict::consume);
    // The trigger is Right Control: another key makes the hold a chord that others get.
    EXPECT_EQ(keyboard->feed(key(Kind::keyDown, 30, 50)), Verdict::passAfterTriggerPress);
    // The key-up passes because the chord handed the trigger's press to others, who need the
    // release too.
    EXPECT_EQ(keyboard->feed(key(Kind::keyUp, trigger, 90)), Verdict::pass);
    EXPECT_TRUE(events.empty()) << "the handler runs only on the main loop";
    // Four events went in, but the repeat at 40 changes nothing and posts no job: press, chord and
    // release make three.
    EXPECT_EQ(mainLoop.pendingCount(), 3u);
    mainLoop.runUntilIdle();
    EXPECT_EQ(events, (std::vector{pressed(10), DictationShortcutEvent::fnChord(), released(90)}));
}

// Right Control until a keyboard sends KEY_FN: the tap then names another trigger, which the
// filter follows from that very event on.
TEST_F(FnShortcutMonitorTest, FollowsATriggerKeyTheTapChangesAndSaysSo) {
    constexpr int fnKey = 464;
    FnShortcutMonitor monitor(mainLoop, logger, {keyboard->factory()});
    std::vector<DictationShortcutEvent> events;
    monitor.start(recordInto(events));
    EXPECT_EQ(keyboard->feed(key(Kind::keyDown, trigger, 10)), Verdict::consume);
    EXPECT_EQ(keyboard->feed(key(Kind::keyUp, trigger, 20)), Verdict::consume);
    keyboard->triggerKeyCode = fnKey;
    EXPECT_EQ(keyboard->feed(key(Kind::keyDown, fnKey, 30)), Verdict::consume);
    // With key 464 held, Right Control passes and adds no chord to the events expected below.
    EXPECT_EQ(keyboard->feed(key(Kind::keyDown, trigger, 40)), Verdict::pass) << "Right Control is a key again";
    EXPECT_EQ(keyboard->feed(key(Kind::keyUp, fnKey, 50)), Verdict::consume);
    mainLoop.runUntilIdle();
    EXPECT_EQ(events, (std::vector{pressed(10), released(20), pressed(30), released(50)}));
    const auto lines = log->lines();
    EXPECT_TRUE(std::ranges::any_of(lines, [](const auto& line) {
        return line.level == SystemLog::Level::notice &&
               line.message == "The trigger key is now key code 464: a keyboard sent it.";
    }));
}

TEST_F(FnShortcutMonitorTest, EscapeCaptureFollowsTheSwitchAndStopTurnsItOff) {
    FnShortcutMonitor monitor(mainLoop, logger, {keyboard->factory()});
    std::vector<DictationShortcutEvent> events;
    // Set before start, so the switch must carry over into the watch that begins on the next line.
    monitor.setEscapeCaptureEnabled(true);
    monitor.start(recordInto(events));
    EXPECT_TRUE(keyboard->lastEscapeCapture);
    EXPECT_EQ(keyboard->feed(key(Kind::keyDown, KeyboardEventTap::escapeKeyCode, 1)), Verdict::consume);
    EXPECT_EQ(keyboard->feed(key(Kind::keyUp, KeyboardEventTap::escapeKeyCode, 2)), Verdict::consume);
    monitor.setEscapeCaptureEnabled(false);
    EXPECT_FALSE(keyboard->lastEscapeCapture);
    EXPECT_EQ(keyboard->feed(key(Kind::keyDown, KeyboardEventTap::escapeKeyCode, 3)), Verdict::pass);
    EXPECT_EQ(keyboard->feed(key(Kind::keyUp, KeyboardEventTap::escapeKeyCode, 4)), Verdict::pass);
    mainLoop.runUntilIdle();
    // Four key events give one discard, from the key-down at 1. Its key-up is consumed in silence,
    // and the press at 3 came with capture off.
    EXPECT_EQ(events, (std::vector{DictationShortcutEvent::discardContinuousRecording()}));

    monitor.setEscapeCaptureEnabled(true);
    monitor.stop();
    EXPECT_FALSE(monitor.escapeCaptureEnabled());
    // stop cleared the switch, so this watch must not capture Escape though capture was on just
    // before.
    monitor.start(recordInto(events));
    EXPECT_EQ(keyboard->feed(key(Kind::keyDown, KeyboardEventTap::escapeKeyCode, 5)), Verdict::pass);
}

TEST_F(FnShortcutMonitorTest, EventsOfAnOldWatchNeverReachAHandlerAfterStopOrRestart) {
    FnShortcutMonitor monitor(mainLoop, logger, {keyboard->factory()});
    std::vector<DictationShortcutEvent> first, second;
    monitor.start(recordInto(first));
    ASSERT_EQ(keyboard->feed(key(Kind::keyDown, trigger, 10)), Verdict::consume);
    ASSERT_EQ(mainLoop.pendingCount(), 1u);  // in flight when the watch stops
    monitor.stop();
    EXPECT_FALSE(monitor.isActive());
    EXPECT_EQ(keyboard->feed(key(Kind::keyUp, trigger, 20)), std::nullopt) << "the tap thread ended";

    monitor.start(recordInto(second));
    // The job queued at 10 by the first watch is still waiting here and must reach neither
    // handler.
    mainLoop.runUntilIdle();
    EXPECT_TRUE(first.empty());
    EXPECT_TRUE(second.empty());

    // The new watch starts with the key up: the first key-down reports a press.
    EXPECT_EQ(keyboard->feed(key(Kind::flagsChanged, trigger, 30, false, true)), Verdict::consume);
    mainLoop.runUntilIdle();
    // Had the first watch's held key survived, the flag at 30 would be no change and `second`
    // would stay empty.
    EXPECT_EQ(second, (std::vector{pressed(30)}));
}

TEST_F(FnShortcutMonitorTest, ResetFnKeyStateLetsTheNextDownReportAPress) {
    FnShortcutMonitor monitor(mainLoop, logger, {keyboard->factory()});
    std::vector<DictationShortcutEvent> events;
    monitor.resetFnKeyState();  // harmless while stopped
    monitor.start(recordInto(events));
    keyboard->feed(key(Kind::flagsChanged, trigger, 1, false, true));
    // No change from the event before it, so no second press is reported until the reset makes the
    // monitor forget that the key is down.
    keyboard->feed(key(Kind::flagsChanged, trigger, 2, false, true));
    monitor.resetFnKeyState();
    keyboard->feed(key(Kind::flagsChanged, trigger, 3, false, true));
    mainLoop.runUntilIdle();
    EXPECT_EQ(events, (std::vector{pressed(1), pressed(3)}));
}

TEST_F(FnShortcutMonitorTest, ADisabledTapIsTakenBackAndTheHardwareStateComesFromTheTap) {
    FnShortcutMonitor monitor(mainLoop, logger, {keyboard->factory()});
    EXPECT_FALSE(monitor.isTriggerKeyDown());
    monitor.start([](const DictationShortcutEvent&) {});
    EXPECT_EQ(keyboard->feed(key(Kind::tapDisabledByTimeout, 0, 1)), Verdict::pass);
    EXPECT_EQ(keyboard->reenabled, 1);
    // No key event is fed here: the answer must come from asking the tap, not from the events the
    // monitor has seen.
    keyboard->triggerDown = true;
    EXPECT_TRUE(monitor.isTriggerKeyDown());
    keyboard->triggerDown = false;
    EXPECT_FALSE(monitor.isTriggerKeyDown());
}

TEST_F(FnShortcutMonitorTest, FallsBackToTheNextTapAndSaysSoWhenNoneCanRun) {
    auto evdev = std::make_shared<FakeKeyboard>();
    evdev->name = "evdev";
    evdev->opens = false;
    evdev->whyNot = "no access to /dev/input.";
    keyboard->name = "X11";
    {
        // The factories are tried in the order given, so evdev, which refuses to open, comes
        // first.
        FnShortcutMonitor monitor(mainLoop, logger, {evdev->factory(), keyboard->factory()});
        monitor.start([](const DictationShortcutEvent&) {});
        EXPECT_TRUE(monitor.isActive());
        EXPECT_EQ(keyboard->feed(key(Kind::keyDown, trigger, 1)), Verdict::consume);
    }
    keyboard->opens = false;
    keyboard->whyNot = "DISPLAY is not set.";
    FnShortcutMonitor monitor(mainLoop, logger, {evdev->factory(), keyboard->factory()});
    monitor.start([](const DictationShortcutEvent&) {});
    EXPECT_FALSE(monitor.isActive());
    EXPECT_FALSE(monitor.isTriggerKeyDown());
    const auto lines = log->lines();
    ASSERT_FALSE(lines.empty());
    // The failure must be the last line logged, with each tap's name and reason in the order
    // tried.
    EXPECT_EQ(lines.back().level, SystemLog::Level::error);
    EXPECT_NE(lines.back().message.find("evdev: no access to /dev/input. X11: DISPLAY is not set."),
              std::string::npos)
        << lines.back().message;
}

}  // namespace
}  // namespace murmurline

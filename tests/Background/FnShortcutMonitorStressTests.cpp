// Start, stop and restart of the keyboard watch on the main thread while another thread types
// without pause. Run under ThreadSanitizer in CI.
#include "Background/FnShortcutMonitor.h"

#include <gtest/gtest.h>

#include "Background/FakeKeyboardEventTap.h"
#include "Concurrency/ManualExecutor.h"

#include <atomic>
#include <thread>
#include <vector>

namespace murmurline {
namespace {

using Kind = KeyboardEventTap::KeyEvent::Kind;

// Each round's handler counts into a slot of its own, so an event that arrives late is charged to
// the watch it came from, even rounds later. The manual main loop runs only on this thread, so the
// counters need no lock.
TEST(FnShortcutMonitorStress, NoEventOfAStoppedWatchReachesItsHandler) {
    ManualExecutor mainLoop;
    Logger logger("test", "dictation");
    auto keyboard = std::make_shared<FakeKeyboard>();
    const int trigger = keyboard->triggerKeyCode;
    FnShortcutMonitor monitor(mainLoop, logger, {keyboard->factory()});

    std::atomic<bool> typing{true};
    std::thread typist([&] {
        std::int64_t ms = 0;
        while (typing) {
            const Kind kind = (++ms % 2) ? Kind::keyDown : Kind::keyUp;
            const int code = (ms % 7 == 0) ? KeyboardEventTap::escapeKeyCode : trigger;
            // Waits for the filter's verdict while a watch runs and returns at once when none
            // does, so the typist keeps going through every stop and restart.
            keyboard->feed({kind, code, ms % 5 == 0, false, Timestamp(std::chrono::milliseconds(ms))});
        }
    });

    constexpr int rounds = 300;
    std::vector<int> delivered(rounds, 0);
    std::vector<int> atStop(rounds, 0);
    for (int round = 0; round < rounds; ++round) {
        monitor.start([&delivered, round](const DictationShortcutEvent&) { ++delivered[round]; });
        monitor.setEscapeCaptureEnabled(round % 2 == 0);
        // A press from this thread too, so a round doesn't depend on the typist's timing to have
        // an event.
        keyboard->feed({Kind::keyDown, trigger, false, false, Timestamp(std::chrono::seconds(round))});
        if (round % 3 == 0) monitor.resetFnKeyState();
        (void)monitor.isTriggerKeyDown();
        if (round % 4 != 0) mainLoop.runUntilIdle();  // otherwise events are still in flight
        if (round % 5 != 0) monitor.stop();  // otherwise the next start replaces the watch
        mainLoop.runUntilIdle();
        // The loop next runs only after another start or the final stop, so this count must stay
        // final, also in every fifth round, where the watch is replaced and not stopped.
        atStop[round] = delivered[round];
        if (round % 4 != 0) {
            EXPECT_GE(delivered[round], 1) << "round " << round;
        }
    }
    monitor.stop();
    typing = false;
    typist.join();
    mainLoop.runUntilIdle();
    for (int round = 0; round < rounds; ++round)
        EXPECT_EQ(delivered[round], atStop[round]) << "round " << round;
}

}  // namespace
}  // namespace murmurline

// The monitor over the real X11 watch under Xvfb: the trigger key typed through xdotool
// reaches the handler on the main loop as one press and one release.
#include "Background/FnShortcutMonitor.h"

#include <gtest/gtest.h>

#include "Concurrency/ManualClock.h"
#include "Concurrency/ManualExecutor.h"
#include "Platform/Linux/X11KeyboardEventTap.h"
#include "Support/BlockingWait.h"
#include "Support/Subprocess.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace murmurline {
namespace {

TEST(FnShortcutMonitorOnX11, HoldingTheTriggerKeyReportsOnePressAndOneRelease) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is unset: this test needs an X server (Xvfb).";
    ManualExecutor mainLoop;
    ManualClock clock;
    Logger logger("test", "dictation");
    FnShortcutMonitor monitor(mainLoop, logger,
                              {[&clock] { return std::make_unique<X11KeyboardEventTap>(clock); }});
    std::vector<DictationShortcutEvent> events;
    monitor.start([&](const DictationShortcutEvent& event) { events.push_back(event); });
    ASSERT_TRUE(monitor.isActive());

    // The watch hands events over on its own thread; wait (boundedly) for the main-loop job.
    const auto awaitEvents = [&](std::size_t count) {
        EXPECT_TRUE(eventually([&] { return events.size() >= count; }, [&] { return mainLoop.runOne(); },
                               {.limit = std::chrono::seconds(5), .pause = std::chrono::milliseconds(1)}))
            << "no event " << count << " from the watch";
    };
    ASSERT_EQ(Subprocess::run({"xdotool", "keydown", "Control_R"}).exitCode, 0);
    awaitEvents(1);
    EXPECT_TRUE(monitor.isTriggerKeyDown());
    const Timestamp pressedAt = clock.now();
    clock.advance(std::chrono::milliseconds(700));
    ASSERT_EQ(Subprocess::run({"xdotool", "keyup", "Control_R"}).exitCode, 0);
    awaitEvents(2);
    EXPECT_FALSE(monitor.isTriggerKeyDown());
    monitor.stop();
    mainLoop.runUntilIdle();

    EXPECT_EQ(events, (std::vector{DictationShortcutEvent::fn(FnKeyTransition::pressed(pressedAt)),
                                   DictationShortcutEvent::fn(FnKeyTransition::released(
                                       pressedAt + std::chrono::milliseconds(700)))}));
}

}  // namespace
}  // namespace murmurline

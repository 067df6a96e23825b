#include "Concurrency/DelayedJob.h"
#include "Concurrency/JoinHandle.h"
#include "Concurrency/ManualClock.h"
#include "Concurrency/Sleep.h"
#include "Concurrency/Task.h"
#include "Support/ManualRuntime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace murmurline {
namespace {

using namespace std::chrono_literals;

TEST(DelayedJob, FiresExactlyAtItsDueInstant) {
    const Duration delays[] = {1ns, 160ms, 2500ms, 600s};
    for (const Duration delay : delays) {
        ManualRuntime runtime;
        const Timestamp due = runtime.clock.now() + delay;
        std::optional<Timestamp> firedAt;
        DelayedJob job = runAfter(runtime.clock, runtime.mainLoop, delay,
                                  [&] { firedAt = runtime.clock.now(); });
        runtime.advance(delay - 1ns);
        EXPECT_FALSE(firedAt) << delay.count();
        EXPECT_TRUE(job.isPending());
        runtime.advance(1ns);
        ASSERT_TRUE(firedAt) << delay.count();
        EXPECT_EQ(*firedAt, due);
        EXPECT_FALSE(job.isPending());
        runtime.advance(600s);
    }
}

TEST(DelayedJob, NeverFiresOnceCancelled) {
    // Cancelled before the due instant, after the alarm handed the job to the loop, by
    // being replaced in its slot, and by its handle going away.
    enum class Way { beforeDue, afterAlarm, replaced, destroyed };
    for (const Way way : {Way::beforeDue, Way::afterAlarm, Way::replaced, Way::destroyed}) {
        ManualRuntime runtime;
        int fired = 0;
        int replacementFired = 0;
        std::optional<DelayedJob> job =
            runAfter(runtime.clock, runtime.mainLoop, 3s, [&] { ++fired; });
        switch (way) {
        case Way::beforeDue: job->cancel(); break;
        case Way::afterAlarm:
            runtime.clock.advance(3s);
            EXPECT_EQ(runtime.mainLoop.pendingCount(), 1u);
            job->cancel();
            break;
        case Way::replaced:
            *job = runAfter(runtime.clock, runtime.mainLoop, 3s, [&] { ++replacementFired; });
            break;
        case Way::destroyed: job.reset(); break;
        }
        runtime.advance(10s);
        EXPECT_EQ(fired, 0) << static_cast<int>(way);
        EXPECT_EQ(replacementFired, way == Way::replaced ? 1 : 0);
    }
}

TEST(ManualClock, FiresAlarmsInDueOrderEachAtItsOwnInstant) {
    ManualClock clock;
    const Timestamp start = clock.now();
    std::vector<Duration> seen;
    auto record = [&] { seen.push_back(clock.now() - start); };
    clock.schedule(start + 3s, record);
    clock.schedule(start + 1s, [&] {
        record();
        clock.schedule(clock.now() + 1s, record);  // due at 2 s, inside the same advance
    });
    clock.schedule(start + 5s, record);
    const auto cancelled = clock.schedule(start + 4s, record);
    clock.cancel(cancelled);

    clock.advance(4s);
    EXPECT_EQ(seen, (std::vector<Duration>{1s, 2s, 3s}));
    EXPECT_EQ(clock.now(), start + 4s);
    EXPECT_EQ(clock.nextDue(), start + 5s);
    clock.advance(-1s);
    EXPECT_EQ(clock.now(), start + 4s);
}

TEST(Sleep, WakesAtTheDueInstantOrAtOnceOnCancel) {
    ManualRuntime runtime;
    auto sleeper = [](Clock* clock, Duration duration) -> Task<Timestamp> {
        co_await sleepFor(*clock, duration);
        co_return clock->now();
    };
    const Timestamp start = runtime.clock.now();

    auto woken = runtime.start(sleeper(&runtime.clock, 420ms));
    runtime.advance(419ms);
    EXPECT_FALSE(woken.isDone());
    runtime.advance(1ms);
    ASSERT_TRUE(woken.isDone());
    EXPECT_EQ(woken.result(), start + 420ms);

    auto immediate = runtime.start(sleeper(&runtime.clock, 0s));
    runtime.runUntilIdle();
    EXPECT_TRUE(immediate.isDone());

    auto cancelled = runtime.start(sleeper(&runtime.clock, 1h));
    runtime.runUntilIdle();
    cancelled.cancel();
    runtime.runUntilIdle();
    ASSERT_TRUE(cancelled.isDone());
    EXPECT_THROW(cancelled.result(), CancellationError);
    EXPECT_FALSE(runtime.clock.nextDue()) << "the cancelled sleep must take its alarm back";
}

}  // namespace
}  // namespace murmurline

#include "Concurrency/Cancellation.h"
#include "Concurrency/JoinHandle.h"
#include "Concurrency/Sleep.h"
#include "Concurrency/Task.h"
#include "Support/ManualRuntime.h"

#include <gtest/gtest.h>

#include <chrono>

namespace murmurline {
namespace {

using namespace std::chrono_literals;

Task<bool> childSeesStop() { co_return co_await isCancellationRequested(); }

Task<void> sleeper(Clock* clock, bool* finished) {
    co_await sleepFor(*clock, 10s);
    *finished = true;
}

// The stop token of a job is shared by what it awaits, not by what it spawns.
TEST(Cancellation, AwaitedChildrenShareTheStopTokenSpawnedJobsDoNot) {
    ManualRuntime runtime;
    bool spawnedFinished = false;
    JoinHandle<void> spawned;
    auto parent = runtime.start([](ManualRuntime* runtime, JoinHandle<void>* spawned,
                                   bool* spawnedFinished) -> Task<bool> {
        *spawned = spawn(runtime->mainLoop, sleeper(&runtime->clock, spawnedFinished));
        try {
            co_await sleepFor(runtime->clock, 1s);
        } catch (const CancellationError&) {
        }
        co_return co_await childSeesStop();
    }(&runtime, &spawned, &spawnedFinished));
    runtime.runUntilIdle();
    parent.cancel();
    runtime.runUntilIdle();
    ASSERT_TRUE(parent.isDone());
    EXPECT_TRUE(parent.result());
    EXPECT_FALSE(spawned.isDone());
    runtime.advance(10s);
    EXPECT_TRUE(spawnedFinished);
}

TEST(Cancellation, CheckCancellationThrowsOnlyAfterAStopRequest) {
    ManualRuntime runtime;
    auto body = [](Clock* clock) -> Task<int> {
        co_await checkCancellation();
        try {
            co_await sleepFor(*clock, 1s);
        } catch (const CancellationError&) {
        }
        co_await checkCancellation();
        co_return 1;
    };
    auto running = runtime.start(body(&runtime.clock));
    runtime.runUntilIdle();
    running.cancel();
    runtime.runUntilIdle();
    ASSERT_TRUE(running.isDone());
    EXPECT_THROW(running.result(), CancellationError);

    auto undisturbed = runtime.start(body(&runtime.clock));
    runtime.advance(1s);
    EXPECT_EQ(undisturbed.result(), 1);
}

}  // namespace
}  // namespace murmurline

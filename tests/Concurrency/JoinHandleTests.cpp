#include "Concurrency/JoinHandle.h"
#include "Concurrency/ManualClock.h"
#include "Concurrency/Sleep.h"
#include "Concurrency/Task.h"
#include "Support/ManualRuntime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace murmurline {
namespace {

using namespace std::chrono_literals;

Task<std::string> slowJob(Clock* clock, int* runs, bool fails) {
    ++*runs;
    co_await sleepFor(*clock, 2s);
    if (fails) throw std::runtime_error("download failed");
    co_return "model";
}

// What an awaiter of the job ends with: its value, or the text of its error.
Task<std::string> join(JoinHandle<std::string> job) {
    try {
        co_return "value " + co_await job;
    } catch (const CancellationError&) {
        co_return std::string("cancelled");
    } catch (const std::exception& error) {
        co_return std::string("error ") + error.what();
    }
}

TEST(JoinHandle, EveryAwaiterGetsTheOneJobsResultOrError) {
    const struct { bool fails; const char* expected; } cases[] = {
        {false, "value model"},
        {true, "error download failed"},
    };
    for (const auto& c : cases) {
        ManualRuntime runtime;
        int runs = 0;
        auto job = spawn(runtime.mainLoop, slowJob(&runtime.clock, &runs, c.fails));
        auto first = runtime.start(join(job));
        auto second = runtime.start(join(job));
        runtime.advance(2s);
        auto late = runtime.start(join(job));  // joins after the end
        runtime.runUntilIdle();
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(first.result(), c.expected);
        EXPECT_EQ(second.result(), c.expected);
        EXPECT_EQ(late.result(), c.expected);
    }
}

TEST(JoinHandle, CancellingOneAwaiterStopsNeitherTheJobNorTheOtherAwaiter) {
    ManualRuntime runtime;
    int runs = 0;
    auto job = spawn(runtime.mainLoop, slowJob(&runtime.clock, &runs, false));
    auto cancelled = runtime.start(join(job));
    auto patient = runtime.start(join(job));
    runtime.advance(1s);

    cancelled.cancel();
    runtime.runUntilIdle();
    ASSERT_TRUE(cancelled.isDone()) << "the cancelled awaiter must not wait for the job";
    EXPECT_EQ(cancelled.result(), "cancelled");
    EXPECT_FALSE(job.isDone());
    EXPECT_FALSE(job.isCancellationRequested());

    runtime.advance(1s);
    EXPECT_EQ(job.result(), "model");
    EXPECT_EQ(patient.result(), "value model");
}

TEST(JoinHandle, AnUncancellableAwaitWaitsForTheJobDespiteAStopRequest) {
    ManualRuntime runtime;
    int runs = 0;
    auto job = spawn(runtime.mainLoop, slowJob(&runtime.clock, &runs, false));
    auto awaiter = runtime.start([](JoinHandle<std::string> job) -> Task<std::string> {
        std::string value = co_await job.uncancellable();
        const bool stopped = co_await isCancellationRequested();
        co_return value + (stopped ? " after stop" : "");
    }(job));
    runtime.advance(1s);
    awaiter.cancel();
    runtime.runUntilIdle();
    EXPECT_FALSE(awaiter.isDone());
    runtime.advance(1s);
    EXPECT_EQ(awaiter.result(), "model after stop");
}

TEST(JoinHandle, CancelStopsTheJobAndItsAwaitersSeeTheCancellation) {
    ManualRuntime runtime;
    int runs = 0;
    auto job = spawn(runtime.mainLoop, slowJob(&runtime.clock, &runs, false));
    auto awaiter = runtime.start(join(job));
    runtime.runUntilIdle();
    job.cancel();
    runtime.runUntilIdle();
    ASSERT_TRUE(job.isDone());
    EXPECT_THROW(job.result(), CancellationError);
    EXPECT_EQ(awaiter.result(), "cancelled");
}

TEST(JoinHandle, DroppingEveryHandleLeavesTheJobRunning) {
    ManualRuntime runtime;
    int runs = 0;
    bool finished = false;
    auto observed = [](Clock* clock, int* runs, bool* finished) -> Task<void> {
        co_await slowJob(clock, runs, false);
        *finished = true;
    };
    { auto dropped = spawn(runtime.mainLoop, observed(&runtime.clock, &runs, &finished)); }
    runtime.advance(2s);
    EXPECT_TRUE(finished);
}

// A job whose clock goes away can never wake: it is destroyed, and so is the job awaiting it.
TEST(JoinHandle, AJobThatCanNeverResumeReleasesItsAwaiters) {
    ManualExecutor loop;
    int runs = 0;
    JoinHandle<std::string> job;
    JoinHandle<std::string> awaiter;
    {
        ManualClock clock;
        job = spawn(loop, slowJob(&clock, &runs, false));
        awaiter = spawn(loop, join(job));
        loop.runUntilIdle();
        EXPECT_FALSE(awaiter.isDone());
    }
    ASSERT_TRUE(job.isDone());
    EXPECT_THROW(job.result(), CancellationError);
    ASSERT_TRUE(awaiter.isDone());
    EXPECT_THROW(awaiter.result(), CancellationError);
    EXPECT_EQ(loop.pendingCount(), 0u);
}

}  // namespace
}  // namespace murmurline

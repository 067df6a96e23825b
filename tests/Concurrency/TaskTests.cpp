#include "Concurrency/AsyncChannel.h"
#include "Concurrency/JoinHandle.h"
#include "Concurrency/ManualExecutor.h"
#include "Concurrency/Task.h"
#include "Support/ManualRuntime.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace murmurline {
namespace {

Task<int> twice(int value) { co_return value * 2; }

Task<int> failing(std::string message) {
    throw std::runtime_error(message);
    co_return 0;
}

Task<int> nested(int depth, int value) {
    if (depth == 0) co_return co_await twice(value);
    co_return 1 + co_await nested(depth - 1, value);
}

TEST(Task, ResultsAndErrorsTravelThroughNestedAwaits) {
    ManualRuntime runtime;
    const struct { int depth, value, expected; } cases[] = {{0, 3, 6}, {1, 3, 7}, {50, 1, 52}};
    for (const auto& c : cases) EXPECT_EQ(runtime.run(nested(c.depth, c.value)), c.expected) << c.depth;

    auto handle = runtime.start([]() -> Task<std::string> {
        try {
            co_await failing("engine down");
        } catch (const std::runtime_error& error) {
            co_return std::string("caught ") + error.what();
        }
        co_return "not thrown";
    }());
    runtime.runUntilIdle();
    EXPECT_EQ(handle.result(), "caught engine down");

    auto unhandled = runtime.start(failing("uncaught"));
    runtime.runUntilIdle();
    EXPECT_THROW(unhandled.result(), std::runtime_error);
}

// Each task finishes before it suspends; returning from it must not nest a call, or a long
// loop (a channel drained of many queued values) would exhaust the stack.
TEST(Task, ALongLoopOverTasksThatFinishAtOnceKeepsTheStackFlat) {
    ManualRuntime runtime;
    auto loop = [](int iterations) -> Task<long> {
        long sum = 0;
        for (int i = 0; i < iterations; ++i) sum += co_await twice(1);
        co_return sum;
    };
    EXPECT_EQ(runtime.run(loop(2'000'000)), 4'000'000);
}

TEST(Task, IsLazyAndSpawnNeverRunsInline) {
    ManualRuntime runtime;
    int runs = 0;
    auto body = [](int* runs) -> Task<void> {
        ++*runs;
        co_return;
    };
    Task<void> unstarted = body(&runs);
    EXPECT_EQ(runs, 0);
    auto handle = runtime.start(std::move(unstarted));
    EXPECT_EQ(runs, 0);
    EXPECT_FALSE(handle.isDone());
    runtime.runUntilIdle();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(handle.isDone());
}

// The awaited task hops to another executor; its awaiter still continues on its own.
TEST(Task, AwaiterResumesOnItsOwnExecutor) {
    ManualExecutor main;
    ManualExecutor other;
    std::vector<std::string> trace;

    auto onOther = [](ManualExecutor* other, std::vector<std::string>* trace) -> Task<int> {
        co_await resumeOn(*other);
        trace->push_back(other->runsInCurrentThread() ? "child on other" : "child elsewhere");
        co_return 5;
    };
    auto caller = [](ManualExecutor* main, ManualExecutor* other, std::vector<std::string>* trace,
                     auto onOther) -> Task<int> {
        const int value = co_await onOther(other, trace);
        trace->push_back(main->runsInCurrentThread() ? "caller on main" : "caller elsewhere");
        co_return value;
    };
    auto handle = spawn(main, caller(&main, &other, &trace, onOther));

    main.runUntilIdle();
    EXPECT_TRUE(trace.empty());
    other.runUntilIdle();
    EXPECT_EQ(trace, std::vector<std::string>{"child on other"});
    EXPECT_FALSE(handle.isDone()) << "the caller must wait for the main loop";
    main.runUntilIdle();
    EXPECT_EQ(trace, (std::vector<std::string>{"child on other", "caller on main"}));
    EXPECT_EQ(handle.result(), 5);
}

struct FrameCounter {
    int* alive;
    explicit FrameCounter(int* alive) : alive(alive) { ++*alive; }
    FrameCounter(const FrameCounter&) = delete;
    ~FrameCounter() { --*alive; }
};

Task<void> waitForever(AsyncChannel<int>* never, int* alive) {
    FrameCounter counter(alive);
    co_await never->receive();
    ADD_FAILURE() << "resumed after the channel's end was never sent";
}

Task<void> holdsChild(AsyncChannel<int>* never, int* alive) {
    FrameCounter counter(alive);
    co_await waitForever(never, alive);
}

// Work that can never resume is destroyed once, with every frame of its chain, when the
// executor that would run it goes away.
TEST(Task, UnrunnableWorkIsDestroyedOnceWithItsExecutor) {
    int alive = 0;
    AsyncChannel<int> channel;
    JoinHandle<void> handle;
    {
        ManualExecutor loop;
        handle = spawn(loop, holdsChild(&channel, &alive));
        loop.runUntilIdle();
        EXPECT_EQ(alive, 2);
        channel.send(1);  // the reader is now queued on the loop, which never runs it
        EXPECT_EQ(loop.pendingCount(), 1u);
    }
    EXPECT_EQ(alive, 0);
    ASSERT_TRUE(handle.isDone());
    EXPECT_THROW(handle.result(), CancellationError);
}

}  // namespace
}  // namespace murmurline

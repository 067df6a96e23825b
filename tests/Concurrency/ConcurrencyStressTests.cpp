#include "Concurrency/AsyncChannel.h"
#include "Concurrency/CallAndWait.h"
#include "Concurrency/DelayedJob.h"
#include "Concurrency/JoinHandle.h"
#include "Concurrency/ManualExecutor.h"
#include "Concurrency/Sleep.h"
#include "Concurrency/SteadyClock.h"
#include "Concurrency/Strand.h"
#include "Concurrency/Task.h"
#include "Concurrency/ThreadPool.h"
#include "Support/BlockingWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace murmurline {
namespace {

using namespace std::chrono_literals;

// State that only the strand may touch; ThreadSanitizer reports any overlap.
struct Guarded {
    int counter = 0;
    bool inside = false;
};

Task<void> strandOperation(Strand* strand, ThreadPool* pool, Guarded* guarded) {
    for (int step = 0; step < 3; ++step) {
        co_await onStrand(*strand);
        EXPECT_FALSE(guarded->inside);
        guarded->inside = true;
        ++guarded->counter;
        guarded->inside = false;
        co_await resumeOn(*pool);  // off the strand between steps
    }
}

TEST(ConcurrencyStress, StrandRunsOneOperationAtATimeOnManyThreads) {
    ThreadPool pool(4);
    Strand strand(pool);
    Guarded guarded;
    constexpr int operations = 300;
    auto all = [](Strand* strand, ThreadPool* pool, Guarded* guarded) -> Task<void> {
        std::vector<JoinHandle<void>> handles;
        for (int i = 0; i < operations; ++i) handles.push_back(spawn(*pool, strandOperation(strand, pool, guarded)));
        for (auto& handle : handles) co_await handle;
    };
    blockingWait(pool, all(&strand, &pool, &guarded));
    const int counted = blockingWait(pool, [](Strand* strand, Guarded* guarded) -> Task<int> {
        co_await onStrand(*strand);
        co_return guarded->counter;
    }(&strand, &guarded));
    EXPECT_EQ(counted, operations * 3);
}

Task<int> sharedJob(ThreadPool* pool) {
    int value = 0;
    for (int i = 0; i < 20; ++i) {
        co_await resumeOn(*pool);
        value += i;
    }
    co_return value;
}

Task<std::string> joinOnce(JoinHandle<int> job) {
    try {
        co_return std::to_string(co_await job);
    } catch (const CancellationError&) {
        co_return "cancelled";
    }
}

TEST(ConcurrencyStress, AwaitersJoinAndCancelWhileTheJobRunsElsewhere) {
    ThreadPool pool(4);
    for (int round = 0; round < 50; ++round) {
        auto job = spawn(pool, sharedJob(&pool));
        std::vector<JoinHandle<std::string>> awaiters;
        for (int i = 0; i < 16; ++i) awaiters.push_back(spawn(pool, joinOnce(job)));
        for (int i = 0; i < 16; i += 2) awaiters[i].cancel();
        EXPECT_EQ(blockingWait(pool, joinOnce(job)), "190");
        for (int i = 0; i < 16; ++i) {
            const std::string outcome = blockingWait(pool, [](JoinHandle<std::string> a) -> Task<std::string> {
                co_return co_await a;
            }(awaiters[i]));
            if (i % 2 == 1) {
                EXPECT_EQ(outcome, "190");
            } else {
                EXPECT_TRUE(outcome == "190" || outcome == "cancelled") << outcome;
            }
        }
    }
}

TEST(ConcurrencyStress, ProducersOnOtherThreadsNeverWaitForTheReader) {
    ThreadPool pool(2);
    Strand strand(pool);
    AsyncChannel<std::pair<int, int>> channel;
    constexpr int producers = 4;
    constexpr int perProducer = 5000;

    // Every producer finishes its sends while no reader exists: joining them proves that
    // sending never waited.
    std::vector<std::thread> threads;
    std::latch ready(producers);
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            ready.arrive_and_wait();
            for (int i = 0; i < perProducer; ++i) channel.send({p, i});
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(channel.queuedCount(), static_cast<std::size_t>(producers * perProducer));

    // Then a reader on a strand drains while more producers send and one closes at the end.
    auto reader = spawn(strand, [](Strand* strand, AsyncChannel<std::pair<int, int>>* channel) -> Task<bool> {
        co_await onStrand(*strand);
        std::vector<int> next(producers, 0);
        bool ordered = true;
        while (auto item = co_await channel->receive()) {
            auto [p, i] = *item;
            ordered = ordered && (i == next[p] || i == next[p] - perProducer);
            next[p] = i + 1;
        }
        for (int count : next) ordered = ordered && count == 2 * perProducer;
        co_return ordered;
    }(&strand, &channel));
    threads.clear();
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            for (int i = perProducer; i < 2 * perProducer; ++i) channel.send({p, i});
        });
    for (auto& thread : threads) thread.join();
    channel.close();
    EXPECT_TRUE(blockingWait(pool, [](JoinHandle<bool> reader) -> Task<bool> { co_return co_await reader; }(reader)));
}

TEST(ConcurrencyStress, SleepsAndDelayedJobsOnTheSteadyClockWakeOrCancelCleanly) {
    SteadyClock clock;
    ThreadPool pool(4);
    constexpr int jobs = 200;
    std::vector<JoinHandle<bool>> sleepers;
    for (int i = 0; i < jobs; ++i)
        sleepers.push_back(spawn(pool, [](Clock* clock, int i) -> Task<bool> {
            try {
                co_await sleepFor(*clock, std::chrono::microseconds(i % 7 * 50));
                co_return true;
            } catch (const CancellationError&) {
                co_return false;
            }
        }(&clock, i)));
    for (int i = 0; i < jobs; i += 3) sleepers[i].cancel();

    // Half the delayed jobs are cancelled from this thread, racing with their alarms: each
    // of those runs at most once (only if it won the race), every other one exactly once.
    std::vector<std::atomic<int>> fired(jobs);
    std::latch uncancelledFired(jobs / 2);
    std::vector<DelayedJob> delayed;
    for (int i = 0; i < jobs; ++i)
        delayed.push_back(runAfter(clock, pool, std::chrono::microseconds(i % 5 * 40), [&, i] {
            ++fired[i];
            if (i % 2 == 1) uncancelledFired.count_down();
        }));
    for (int i = 0; i < jobs; i += 2) delayed[i].cancel();

    for (int i = 0; i < jobs; ++i) {
        const bool finished = blockingWait(pool, [](JoinHandle<bool> s) -> Task<bool> { co_return co_await s; }(sleepers[i]));
        if (i % 3 != 0) {
            EXPECT_TRUE(finished) << i;
        }
    }
    uncancelledFired.wait();
    for (int i = 0; i < jobs; ++i) {
        EXPECT_FALSE(delayed[i].isPending()) << i;
        if (i % 2 == 1) {
            EXPECT_EQ(fired[i].load(), 1) << i;
        } else {
            EXPECT_LE(fired[i].load(), 1) << i;
        }
    }
}

TEST(ConcurrencyStress, ServiceThreadsGetAnswersFromTheMainLoop) {
    ManualExecutor mainLoop;
    ThreadPool pool(4);
    std::thread::id mainThread = std::this_thread::get_id();
    constexpr int questions = 200;
    std::atomic<int> answered = 0;
    std::atomic<int> wrongThread = 0;
    std::vector<JoinHandle<void>> askers;
    for (int i = 0; i < questions; ++i)
        askers.push_back(spawn(pool, [](ManualExecutor* mainLoop, std::thread::id mainThread, int i,
                                        std::atomic<int>* answered, std::atomic<int>* wrongThread) -> Task<void> {
            const int answer = callAndWait(*mainLoop, [&] {
                if (std::this_thread::get_id() != mainThread) ++*wrongThread;
                return i * 2;
            });
            if (answer == i * 2) ++*answered;
            co_return;
        }(&mainLoop, mainThread, i, &answered, &wrongThread)));
    auto allDone = [&] {
        for (auto& asker : askers)
            if (!asker.isDone()) return false;
        return true;
    };
    while (!allDone())
        if (!mainLoop.runOne()) std::this_thread::yield();
    EXPECT_EQ(answered.load(), questions);
    EXPECT_EQ(wrongThread.load(), 0);
    int inPlace = 0;
    mainLoop.post([&] { inPlace = callAndWait(mainLoop, [] { return 7; }); });
    mainLoop.runUntilIdle();
    EXPECT_EQ(inPlace, 7) << "a job of the loop asking the loop runs the function in place";
}

}  // namespace
}  // namespace murmurline

/*
 * Drives the pool from plain and nested loops, from several caller threads, through a throwing
 * body and past a deliberately held chunk. The bodies record what ran in sums, slots or atomic
 * counters on the test's stack, and the checks read them after the pool call returns. So the tests
 * rest on a call returning only once its last chunk is done. The two stalling tests signal through
 * atomics and give up after 20 seconds, so a broken pool fails instead of hanging.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Inference/Core/ComputePool.h"

namespace murmurline {
namespace {

TEST(ComputePool, RunsManyLoopsBackToBackAndNestedLoopsInline) {
    ComputePool pool(4);
    std::vector<long> sums(64, 0);
    for (int round = 0; round < 2000; ++round)
        pool.parallelFor(0, sums.size(), 1, [&](std::size_t a, std::size_t b) {
            for (std::size_t i = a; i < b; ++i) {
                long inner = 0;
                // `inner` is a plain long captured by reference, which is sound only because the
                // nested loop runs on the thread that started it. Spread over workers, these
                // additions would race.
                pool.parallelFor(0, 10, 1, [&](std::size_t x, std::size_t y) {
                    for (std::size_t j = x; j < y; ++j) inner += long(j);
                });
                sums[i] += inner;
            }
        });
    // Each round adds 0 + 1 + ... + 9 = 45 to every slot, so 2000 rounds give 90000. A lost or
    // repeated index in either loop changes the sum.
    for (const auto sum : sums) EXPECT_EQ(sum, 2000L * 45);

    std::vector<int> seen(pool.threadCount(), 0);
    pool.runOnEach([&](unsigned thread, unsigned count) {
        EXPECT_EQ(count, pool.threadCount());
        // No lock is needed while each thread number is handed out once, as every part then writes
        // its own slot. A repeated number would show as a 2 or leave a 0 elsewhere.
        seen[thread] += 1;
    });
    EXPECT_EQ(seen, std::vector<int>(pool.threadCount(), 1));
}

TEST(ComputePool, RethrowsTheBodysExceptionAndStaysUsable) {
    ComputePool pool(4);
    EXPECT_THROW(pool.parallelFor(0, 1000, 1,
                                  [](std::size_t a, std::size_t) {
                                      // Only the chunk's start is tested, so a chunk such as [496,
                                      // 504) passes and a later one has to throw.
                                      if (a >= 500) throw std::runtime_error("kernel failed");
                                  }),
                 std::runtime_error);
    std::atomic<std::size_t> total{0};
    pool.parallelFor(0, 1000, 1, [&](std::size_t a, std::size_t b) { total += b - a; });
    EXPECT_EQ(total.load(), 1000u);
}

TEST(ComputePool, CallersOnSeveralThreadsTakeTurns) {
    ComputePool pool(3);
    std::vector<long> totals(4, 0);
    std::vector<std::thread> callers;
    for (std::size_t caller = 0; caller < totals.size(); ++caller)
        callers.emplace_back([&, caller] {
            // `caller` is captured by value because the loop variable moves on while the threads
            // start. Each thread adds to its own element of `totals`, while `sum` is atomic since
            // several pool threads add to it.
            for (int round = 0; round < 300; ++round) {
                std::atomic<long> sum{0};
                pool.parallelFor(0, 100, 1, [&](std::size_t a, std::size_t b) {
                    for (std::size_t i = a; i < b; ++i) sum += long(i);
                });
                totals[caller] += sum.load();
            }
        });
    for (auto& caller : callers) caller.join();
    for (const auto total : totals) EXPECT_EQ(total, 300L * 4950);
}

TEST(ComputePool, OtherThreadsFinishTheShareOfAThreadThatStalls) {
    // The thread that takes item 0 holds its chunk until every other item has run, as a
    // worker that lost its processor would: the rest of its share must go to the others.
    ComputePool pool(4);
    constexpr std::size_t count = 400;
    for (int round = 0; round < 20; ++round) {
        std::atomic<std::size_t> ran{0};
        std::atomic<bool> othersFinished{false};
        pool.parallelFor(0, count, 1, [&](std::size_t a, std::size_t b) {
            if (a == 0) {
                const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                // `ran` leaves out this chunk until the wait ends: if it is [0, 4), the wait is
                // for 396 of the 400 items.
                while (ran.load() != count - b && std::chrono::steady_clock::now() < giveUp)
                    std::this_thread::yield();
                othersFinished = ran.load() == count - b;
            }
            ran += b - a;
        });
        EXPECT_EQ(ran.load(), count);
        ASSERT_TRUE(othersFinished) << "round " << round;
    }
}

// Processor time used by the calling thread, which stands still while it sleeps. Only the
// difference between two readings on the same thread means anything.
double threadProcessorSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

TEST(ComputePool, ACallerWaitingOnAChunkHeldElsewhereSleeps) {
    // A worker holds its chunk for a while, as one that lost its processor would; the caller,
    // done with everything else, must leave its processor to others meanwhile, not poll.
    ComputePool pool(4);
    constexpr auto held = std::chrono::milliseconds(300);
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> stalling{false};
    const double before = threadProcessorSeconds();
    const auto started = std::chrono::steady_clock::now();
    pool.runOnEach([&](unsigned, unsigned) {
        if (std::this_thread::get_id() != caller) {
            // `exchange` returns the old value, so just the first worker to arrive sleeps and any
            // other returns at once. The flag is set before the sleep, letting the caller finish
            // its part while the chunk is still held.
            if (!stalling.exchange(true)) std::this_thread::sleep_for(held);
            return;
        }
        // The caller's own part lasts until a worker holds one, sleeping meanwhile.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!stalling && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_TRUE(stalling) << "no worker ever took a part";
    EXPECT_GE(std::chrono::steady_clock::now() - started, held);
    // Polling through the 300 ms hold would use up to about 0.3 s of processor time, well over
    // this limit.
    EXPECT_LT(threadProcessorSeconds() - before, 0.1) << "the caller polled through the held chunk";
}

}  // namespace
}  // namespace murmurline

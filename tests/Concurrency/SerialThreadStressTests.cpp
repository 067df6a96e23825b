#include "Concurrency/SerialThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace murmurline {
namespace {

using namespace std::chrono_literals;

TEST(SerialThread, RunsJobsOneAtATimeInTheOrderPostedFromManyThreads) {
    SerialThread queue("order");
    std::vector<int> seen[4];
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::promise<void> done;
    std::atomic<int> left{4 * 500};
    std::vector<std::thread> posters;
    for (int p = 0; p < 4; ++p)
        posters.emplace_back([&, p] {
            for (int i = 0; i < 500; ++i)
                queue.post([&, p, i] {
                    if (running.fetch_add(1) != 0) overlapped = true;
                    EXPECT_TRUE(queue.runsInCurrentThread());
                    seen[p].push_back(i);
                    running.fetch_sub(1);
                    if (left.fetch_sub(1) == 1) done.set_value();
                });
        });
    for (auto& poster : posters) poster.join();
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(queue.runsInCurrentThread());
    for (const auto& one : seen) {
        ASSERT_EQ(one.size(), 500u);
        for (int i = 0; i < 500; ++i) EXPECT_EQ(one[i], i);
    }
}

// A device start that never returns holds its capture's thread alone.
TEST(SerialThread, ABlockedQueueHoldsNoOtherQueue) {
    SerialThread blocked("blocked");
    SerialThread other("other");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    blocked.post([released] { released.wait(); });
    std::promise<void> ran;
    other.post([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
    release.set_value();
}

TEST(SerialThread, MayBeDestroyedFromItsOwnJob) {
    auto queue = std::make_shared<std::unique_ptr<SerialThread>>(std::make_unique<SerialThread>("self"));
    std::promise<void> finished;
    std::promise<void> posted;
    std::shared_future<void> wasPosted = posted.get_future().share();
    (*queue)->post([queue, &finished, wasPosted] {
        wasPosted.wait();
        queue->reset();  // where a capture's last reference goes
        finished.set_value();
    });
    posted.set_value();
    ASSERT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace murmurline

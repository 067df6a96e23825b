#include "Platform/Qt/QtMainExecutor.h"

#include "Concurrency/CallAndWait.h"
#include "Concurrency/ManualClock.h"
#include "Concurrency/SteadyClock.h"
#include "Support/BlockingWait.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace murmurline {
namespace {

using namespace std::chrono_literals;

QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "QtMainExecutorTests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

// Turns the Qt loop until `done` holds; false if it never did within a generous bound.
bool turnUntil(const std::function<bool()>& done) {
    return eventually(done, [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); }, {.limit = 20s});
}

class QtMainExecutorTest : public testing::Test {
protected:
    void SetUp() override { application(); }
    ManualClock clock;
};

TEST_F(QtMainExecutorTest, RunsJobsFromManyThreadsInTheOrderPosted) {
    QtMainExecutor loop(clock);
    std::mutex mutex;
    std::vector<int> posted;
    std::vector<int> ran;
    std::vector<std::thread> services;
    for (int thread = 0; thread < 4; ++thread) {
        services.emplace_back([&, thread] {
            for (int job = 0; job < 500; ++job) {
                const int id = thread * 1000 + job;
                // Posting under the same lock fixes one order of posts to compare with.
                std::lock_guard lock(mutex);
                posted.push_back(id);
                loop.post([&ran, id] { ran.push_back(id); });
            }
        });
    }
    for (auto& service : services) service.join();
    ASSERT_TRUE(turnUntil([&] { return ran.size() == 2000; }));
    EXPECT_EQ(ran, posted);
}

TEST_F(QtMainExecutorTest, AJobPostedByAJobWaitsForALaterTurn) {
    QtMainExecutor loop(clock);
    std::vector<std::string> ran;
    loop.post([&] {
        ran.push_back("first");
        loop.post([&] { ran.push_back("posted by first"); });
    });
    loop.post([&] { ran.push_back("second"); });
    ASSERT_TRUE(turnUntil([&] { return ran.size() == 3; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "posted by first"}));
}

TEST_F(QtMainExecutorTest, DelayedJobsRunInDeadlineOrderAndTiesInPostingOrder) {
    QtMainExecutor loop(clock);
    std::vector<std::string> ran;
    std::vector<DelayedJob> timers;
    const struct {
        Duration delay;
        const char* name;
    } jobs[] = {{30ms, "a"}, {10ms, "b"}, {30ms, "c"}, {10ms, "d"}, {2500ms, "late"}};
    for (const auto& job : jobs) timers.push_back(loop.after(job.delay, [&ran, name = job.name] { ran.push_back(name); }));
    clock.advance(2499ms);
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, (std::vector<std::string>{"b", "d", "a", "c"}));
    clock.advance(1ms);
    ASSERT_TRUE(turnUntil([&] { return ran.size() == 5; }));
    EXPECT_EQ(ran.back(), "late");
}

TEST_F(QtMainExecutorTest, AfterTheLoopEndsJobsAreDestroyedUnrun) {
    auto loop = std::make_unique<QtMainExecutor>(clock);
    auto queued = std::make_shared<int>(1);
    auto late = std::make_shared<int>(2);
    std::weak_ptr<int> queuedWatch = queued;
    std::weak_ptr<int> lateWatch = late;
    bool ran = false;
    QTimer::singleShot(0, [&] {
        loop->post([&ran, queued = std::move(queued)] { ran = true; });
        QCoreApplication::quit();
    });
    QCoreApplication::exec();
    EXPECT_TRUE(loop->isClosed()) << "the loop's end closes the executor";
    EXPECT_TRUE(queuedWatch.expired()) << "a job queued before the end is released";
    loop->post([&ran, late = std::move(late)] { ran = true; });
    EXPECT_TRUE(lateWatch.expired()) << "a job posted after the end is released at once";
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

TEST_F(QtMainExecutorTest, JobsPostedWhileTheLoopClosesEitherRunOrAreReleased) {
    auto loop = std::make_unique<QtMainExecutor>(clock);
    std::atomic<int> released{0};
    std::atomic<bool> closed{false};
    std::atomic<bool> ranAfterClose{false};
    std::atomic<int> ran{0};
    struct Token {
        explicit Token(std::atomic<int>& counter) : released(counter) {}
        ~Token() { ++released; }
        std::atomic<int>& released;
    };
    // The service keeps posting from before the close until well after it.
    int posts = 0;
    std::thread service([&] {
        for (int afterClose = 0; afterClose < 200; ++posts) {
            if (closed) ++afterClose;
            auto token = std::make_shared<Token>(released);
            loop->post([&, token] {
                if (closed) ranAfterClose = true;
                ++ran;
            });
        }
    });
    ASSERT_TRUE(turnUntil([&] { return ran > 100; }));
    loop->close();
    closed = true;
    service.join();
    QCoreApplication::processEvents();
    loop.reset();
    EXPECT_FALSE(ranAfterClose);
    EXPECT_EQ(released.load(), posts);
    EXPECT_LT(ran.load(), posts);
}

TEST_F(QtMainExecutorTest, AServiceThreadsCallAndWaitIsAnsweredByTheQtLoop) {
    QtMainExecutor loop(clock);
    std::atomic<bool> answered{false};
    std::thread::id answeredOn;
    std::thread service([&] {
        answeredOn = callAndWait(loop, [] { return std::this_thread::get_id(); });
        answered = true;
    });
    ASSERT_TRUE(turnUntil([&] { return answered.load(); }));
    service.join();
    EXPECT_EQ(answeredOn, std::this_thread::get_id());
}

TEST_F(QtMainExecutorTest, TheWholeGuiThreadCountsAsTheLoopInsideQtHandlersToo) {
    QtMainExecutor loop(clock);
    bool inHandler = false;
    bool answeredInPlace = false;
    QTimer::singleShot(0, [&] {
        inHandler = loop.runsInCurrentThread();
        // Asked from the main thread itself, the call runs in place instead of deadlocking.
        answeredInPlace = callAndWait(loop, [] { return true; });
    });
    ASSERT_TRUE(turnUntil([&] { return answeredInPlace; }));
    EXPECT_TRUE(inHandler);
    bool onService = true;
    std::thread([&] { onService = loop.runsInCurrentThread(); }).join();
    EXPECT_FALSE(onService);
}

TEST_F(QtMainExecutorTest, DelayedJobsOnTheSteadyClockReachTheLoop) {
    SteadyClock steady;
    QtMainExecutor loop(steady);
    bool ran = false;
    const auto timer = loop.after(1ms, [&] { ran = loop.runsInCurrentThread(); });
    ASSERT_TRUE(turnUntil([&] { return ran; }));
}

}  // namespace
}  // namespace murmurline

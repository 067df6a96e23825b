#include "Concurrency/AsyncChannel.h"
#include "Concurrency/JoinHandle.h"
#include "Concurrency/Strand.h"
#include "Concurrency/Task.h"
#include "Support/ManualRuntime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murmurline {
namespace {

// A service in miniature: every operation runs on its strand.
class Service {
public:
    explicit Service(Executor& executor) : strand_(executor) {}

    Task<void> waitingOperation(AsyncChannel<int>* input) {
        co_await onStrand(strand_);
        trace.push_back("wait begins");
        co_await input->receive();
        trace.push_back(strand_.runsInCurrentThread() ? "wait ends on strand" : "wait ends off strand");
    }
    Task<void> quickOperation(std::string name) {
        co_await onStrand(strand_);
        trace.push_back(name);
    }

    std::vector<std::string> trace;

private:
    Strand strand_;
};

TEST(Strand, AnOperationThatWaitsLetsTheOthersRun) {
    ManualRuntime runtime;
    Service service(runtime.mainLoop);
    AsyncChannel<int> input;

    auto waiting = runtime.start(service.waitingOperation(&input));
    auto first = runtime.start(service.quickOperation("first"));
    auto second = runtime.start(service.quickOperation("second"));
    runtime.runUntilIdle();
    EXPECT_EQ(service.trace, (std::vector<std::string>{"wait begins", "first", "second"}));
    EXPECT_TRUE(first.isDone());
    EXPECT_FALSE(waiting.isDone());

    input.send(1);
    runtime.runUntilIdle();
    EXPECT_EQ(service.trace.back(), "wait ends on strand");
    EXPECT_TRUE(waiting.isDone());
}

TEST(Strand, RunsJobsInOrderAndOnlyOnItsExecutor) {
    ManualExecutor loop;
    Strand strand(loop);
    std::vector<int> order;
    bool insideStrand = false;
    for (int i = 0; i < 5; ++i) strand.post([&order, i] { order.push_back(i); });
    strand.post([&] { insideStrand = strand.runsInCurrentThread(); });
    EXPECT_TRUE(order.empty());
    EXPECT_FALSE(strand.runsInCurrentThread());
    loop.runUntilIdle();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(insideStrand);
}

}  // namespace
}  // namespace murmurline

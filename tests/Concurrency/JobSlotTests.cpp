#include "Concurrency/JobSlot.h"
#include "Concurrency/Sleep.h"
#include "Concurrency/Task.h"
#include "Support/ManualRuntime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace murmurline {
namespace {

using namespace std::chrono_literals;

// A main-thread object with one timer-like job: after a delay it records its label.
class Owner {
public:
    explicit Owner(ManualRuntime& runtime) : runtime_(runtime) {}

    static void schedule(const std::shared_ptr<Owner>& self, std::string label) {
        self->slot.start(self->runtime_.mainLoop, self, &Owner::delayedRecord, &self->runtime_.clock,
                         std::move(label));
    }

    JobSlot slot;
    std::vector<std::string> recorded;

private:
    static Task<void> delayedRecord(std::weak_ptr<Owner> weak, Clock* clock, std::string label) {
        co_await sleepFor(*clock, 1s);
        if (auto self = weak.lock()) self->recorded.push_back(label);
    }

    ManualRuntime& runtime_;
};

TEST(JobSlot, StartingAgainCancelsThePreviousRun) {
    ManualRuntime runtime;
    auto owner = std::make_shared<Owner>(runtime);
    Owner::schedule(owner, "first");
    runtime.advance(500ms);
    Owner::schedule(owner, "second");
    EXPECT_TRUE(owner->slot.isRunning());
    runtime.advance(1s);
    EXPECT_EQ(owner->recorded, std::vector<std::string>{"second"});
    EXPECT_FALSE(owner->slot.isRunning());
}

TEST(JobSlot, TheJobDoesNotKeepItsOwnerAliveAndEndsWithIt) {
    ManualRuntime runtime;
    auto owner = std::make_shared<Owner>(runtime);
    std::weak_ptr<Owner> watch = owner;
    Owner::schedule(owner, "never");
    runtime.runUntilIdle();
    JoinHandle<void> run = owner->slot.handle();
    owner.reset();
    EXPECT_TRUE(watch.expired()) << "the running job must hold its owner weakly";
    runtime.runUntilIdle();
    ASSERT_TRUE(run.isDone()) << "destroying the owner's slot cancels the run";
    EXPECT_THROW(run.result(), CancellationError);
}

TEST(JobSlot, AForgottenRunGoesOnToItsEndAndANewStartLeavesIt) {
    ManualRuntime runtime;
    auto owner = std::make_shared<Owner>(runtime);
    Owner::schedule(owner, "forgotten");
    runtime.runUntilIdle();
    const JoinHandle<void> forgotten = owner->slot.handle();
    owner->slot.forget();
    EXPECT_FALSE(owner->slot.holdsRun());
    Owner::schedule(owner, "started after");
    runtime.advance(1s);
    EXPECT_FALSE(forgotten.isCancellationRequested());
    EXPECT_EQ(owner->recorded, (std::vector<std::string>{"forgotten", "started after"}));
}

TEST(JobSlot, HoldsItsRunPastItsEndUntilCancelled) {
    ManualRuntime runtime;
    auto owner = std::make_shared<Owner>(runtime);
    EXPECT_FALSE(owner->slot.holdsRun());
    Owner::schedule(owner, "done");
    runtime.advance(1s);
    EXPECT_FALSE(owner->slot.isRunning());
    EXPECT_TRUE(owner->slot.holdsRun()) << "a run that ended is still the slot's until cancelled";
    owner->slot.cancel();
    EXPECT_FALSE(owner->slot.holdsRun());
}

}  // namespace
}  // namespace murmurline

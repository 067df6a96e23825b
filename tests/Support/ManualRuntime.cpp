#include "Support/ManualRuntime.h"

namespace murmurline {
namespace {

class Forwarding final : public Executor {
public:
    explicit Forwarding(Executor& target) : target_(target) {}
    void post(Job job) override { target_.post(std::move(job)); }
    bool runsInCurrentThread() const override { return target_.runsInCurrentThread(); }

private:
    Executor& target_;
};

std::size_t runIfFree(ManualExecutor& executor) {
    return executor.runsInCurrentThread() ? 0 : executor.runUntilIdle();
}

}  // namespace

std::unique_ptr<Executor> ManualRuntime::makeSerialQueue(const std::string&) {
    queues_.push_back(std::make_unique<ManualExecutor>());
    return std::make_unique<Forwarding>(*queues_.back());
}

std::size_t ManualRuntime::runUntilIdle() {
    std::size_t total = 0;
    for (;;) {
        std::size_t ran = runIfFree(mainLoop) + runIfFree(timeout);
        // Indexed: a job may make a new queue.
        for (std::size_t i = 0; i < queues_.size(); ++i) ran += runIfFree(*queues_[i]);
        total += ran;
        if (ran > 0) continue;
        const auto due = clock.nextDue();
        if (!due || *due > clock.now()) return total;
        clock.advanceTo(clock.now());
    }
}

}  // namespace murmurline

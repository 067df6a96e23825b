#include "Concurrency/DelayedJob.h"

#include <atomic>
#include <utility>

namespace murmurline {

struct DelayedJob::State {
    Clock* clock = nullptr;
    Clock::AlarmId alarm = 0;
    // Set once by whichever comes first: the run or the cancel.
    std::atomic<bool> settled{false};
    std::function<void()> job;
};

DelayedJob::DelayedJob(Clock& clock, Executor& executor, Timestamp due, std::function<void()> job)
    : state_(std::make_shared<State>()) {
    state_->clock = &clock;
    state_->job = std::move(job);
    std::weak_ptr<State> weak = state_;
    state_->alarm = clock.schedule(due, [weak, &executor] {
        auto state = weak.lock();
        if (!state || state->settled.load(std::memory_order_acquire)) return;
        executor.post([weak] {
            auto state = weak.lock();
            if (!state || state->settled.exchange(true, std::memory_order_acq_rel)) return;
            auto job = std::move(state->job);
            state.reset();
            job();
        });
    });
}

DelayedJob& DelayedJob::operator=(DelayedJob&& other) noexcept {
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

DelayedJob::~DelayedJob() { cancel(); }

void DelayedJob::cancel() {
    if (!state_) return;
    auto state = std::move(state_);
    if (!state->settled.exchange(true, std::memory_order_acq_rel)) state->clock->cancel(state->alarm);
}

bool DelayedJob::isPending() const {
    return state_ && !state_->settled.load(std::memory_order_acquire);
}

DelayedJob runAfter(Clock& clock, Executor& executor, Duration delay, std::function<void()> job) {
    return DelayedJob(clock, executor, clock.now() + delay, std::move(job));
}

DelayedJob runAt(Clock& clock, Executor& executor, Timestamp due, std::function<void()> job) {
    return DelayedJob(clock, executor, due, std::move(job));
}

}  // namespace murmurline

#pragma once

#include "Concurrency/CancellationError.h"
#include "Concurrency/Clock.h"
#include "Concurrency/Suspension.h"
#include "Concurrency/Task.h"

#include <memory>

namespace murmurline {

namespace detail {

// Suspends until the clock reaches `due`, or until the job is asked to stop.
class AlarmWait {
public:
    AlarmWait(Clock& clock, Timestamp due) : clock_(&clock), due_(due) {}

    bool await_ready() const { return clock_->now() >= due_; }
    template <RuntimePromise P>
    bool await_suspend(std::coroutine_handle<P> handle) {
        const std::stop_token token = handle.promise().context.stopToken;
        if (token.stop_requested()) {
            cancelledBeforeWaiting_ = true;
            return false;
        }
        auto created = std::make_shared<Waiter>(resumptionOf(handle));
        waiter_ = created;
        Clock* clock = clock_;
        auto ref = std::make_shared<WaiterRef>(created);
        const Clock::AlarmId id = clock->schedule(due_, [ref] { (*ref)->resume(); });
        ref.reset();
        // The alarm may have fired already; only locals from here on.
        created->cancelOnStop(token, [clock, id] { clock->cancel(id); });
        return true;
    }
    void await_resume() const {
        if (cancelledBeforeWaiting_ || (waiter_ && waiter_->wasCancelled())) throw CancellationError();
    }

private:
    Clock* clock_;
    Timestamp due_;
    std::shared_ptr<Waiter> waiter_;
    bool cancelledBeforeWaiting_ = false;
};

}  // namespace detail

// Waits `duration` on `clock`, without holding any executor meanwhile. A stop request ends
// the wait at once with `CancellationError`; a zero or negative duration returns at once
// (still throwing when the job was asked to stop).
inline Task<void> sleepFor(Clock& clock, Duration duration) {
    co_await checkCancellation();
    if (duration <= Duration::zero()) co_return;
    co_await detail::AlarmWait(clock, clock.now() + duration);
}

// Waits until `clock` reads `instant` or later; otherwise as `sleepFor`.
inline Task<void> sleepUntil(Clock& clock, Timestamp instant) {
    co_await checkCancellation();
    co_await detail::AlarmWait(clock, instant);
}

}  // namespace murmurline

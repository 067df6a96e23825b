#pragma once

#include "Concurrency/CancellationError.h"
#include "Concurrency/Suspension.h"
#include "Concurrency/Task.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace murmurline {

// An unbounded queue from producers on any thread to a reader in a coroutine.
//
// Contract: `send` never waits for the reader: it appends (or drops the value once the
// channel is closed) and returns. `receive()` yields values in the order sent; after
// `close()` it yields what is still queued and then none. A stop request on the reader's
// job ends a waiting receive with `CancellationError`. Destroying the channel closes it: a
// reader still waiting sees the end.
template <class T>
class AsyncChannel {
public:
    AsyncChannel() : state_(std::make_shared<State>()) {}
    AsyncChannel(const AsyncChannel&) = delete;
    AsyncChannel& operator=(const AsyncChannel&) = delete;
    ~AsyncChannel() { close(); }

    // False when the channel was already closed; the value is dropped then.
    bool send(T value) {
        std::vector<detail::WaiterRef> woken;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed) return false;
            state_->values.push_back(std::move(value));
            woken.swap(state_->waiters);
        }
        for (auto& waiter : woken) waiter->resume();
        return true;
    }

    // Idempotent.
    void close() {
        std::vector<detail::WaiterRef> woken;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed) return;
            state_->closed = true;
            woken.swap(state_->waiters);
        }
        for (auto& waiter : woken) waiter->resume();
    }

    bool isClosed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }
    std::size_t queuedCount() const {
        std::lock_guard lock(state_->mutex);
        return state_->values.size();
    }

    // The next value, or none once the channel is closed and drained.
    Task<std::optional<T>> receive() { return receiveFrom(state_); }

private:
    struct State {
        mutable std::mutex mutex;
        std::deque<T> values;
        bool closed = false;
        std::vector<detail::WaiterRef> waiters;

        void removeWaiter(detail::Waiter* waiter) {
            detail::WaiterRef removed;
            std::lock_guard lock(mutex);
            auto found = std::find_if(waiters.begin(), waiters.end(),
                                      [&](const detail::WaiterRef& ref) { return ref.get() == waiter; });
            if (found == waiters.end()) return;
            removed = std::move(*found);
            waiters.erase(found);
        }
    };

    // Suspends until a value is queued or the channel closes.
    class Arrival {
    public:
        explicit Arrival(std::shared_ptr<State> state) : state_(std::move(state)) {}

        bool await_ready() const noexcept { return false; }
        template <detail::RuntimePromise P>
        bool await_suspend(std::coroutine_handle<P> handle) {
            const std::stop_token token = handle.promise().context.stopToken;
            if (token.stop_requested()) {
                cancelledBeforeWaiting_ = true;
                return false;
            }
            auto created = std::make_shared<detail::Waiter>(detail::resumptionOf(handle));
            waiter_ = created;
            std::weak_ptr<State> weak = state_;
            bool ready;
            {
                detail::WaiterRef ref(created);  // released after the lock when not handed over
                std::lock_guard lock(state_->mutex);
                ready = !state_->values.empty() || state_->closed;
                if (!ready) state_->waiters.push_back(std::move(ref));
            }
            if (ready) return false;
            // A sender may already have resumed this coroutine elsewhere: only locals now.
            created->cancelOnStop(token, [weak, raw = created.get()] {
                if (auto alive = weak.lock()) alive->removeWaiter(raw);
            });
            return true;
        }
        void await_resume() const {
            if (cancelledBeforeWaiting_ || (waiter_ && waiter_->wasCancelled())) throw CancellationError();
        }

    private:
        std::shared_ptr<State> state_;
        std::shared_ptr<detail::Waiter> waiter_;
        bool cancelledBeforeWaiting_ = false;
    };

    static Task<std::optional<T>> receiveFrom(std::shared_ptr<State> state) {
        for (;;) {
            std::optional<T> value;
            bool ended = false;
            {
                std::lock_guard lock(state->mutex);
                if (!state->values.empty()) {
                    value.emplace(std::move(state->values.front()));
                    state->values.pop_front();
                } else {
                    ended = state->closed;
                }
            }
            if (value || ended) co_return value;
            co_await Arrival(state);
        }
    }

    std::shared_ptr<State> state_;
};

}  // namespace murmurline

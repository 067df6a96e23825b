#pragma once

#include "Concurrency/CancellationError.h"
#include "Concurrency/Executor.h"
#include "Concurrency/Suspension.h"
#include "Concurrency/Task.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace murmurline {

// A spawned job: a task running on its own, with its own stop token, until it finishes.
//
// Contract: copies of a handle share one job. Any number of coroutines may `co_await` it,
// before or after it finished; each gets a copy of its result or its exception. Cancelling
// an awaiter (a stop request on the awaiter's job) makes that awaiter alone throw
// `CancellationError` at once; the job goes on. `cancel()` asks the job itself to stop.
// Dropping every handle does not stop the job. A job that can never be resumed (its
// executor or what it waited on went away) is destroyed; awaiting it then throws
// `CancellationError`.
template <class T>
class JoinHandle;

namespace detail {

template <class T>
class JobState {
public:
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    std::stop_source stopSource;

    void complete(Stored value) {
        std::vector<WaiterRef> waiters;
        {
            std::lock_guard lock(mutex_);
            value_.emplace(std::move(value));
            done_ = true;
            waiters.swap(waiters_);
        }
        for (auto& waiter : waiters) waiter->resume();
    }
    void fail(std::exception_ptr error) {
        std::vector<WaiterRef> waiters;
        {
            std::lock_guard lock(mutex_);
            error_ = std::move(error);
            done_ = true;
            waiters.swap(waiters_);
        }
        for (auto& waiter : waiters) waiter->resume();
    }
    // The job's frame was destroyed without finishing: its awaiters can never be resumed
    // either, and are released with it.
    void abandon() {
        std::vector<WaiterRef> waiters;
        {
            std::lock_guard lock(mutex_);
            if (done_) return;
            error_ = std::make_exception_ptr(CancellationError());
            done_ = true;
            waiters.swap(waiters_);
        }
    }

    bool isDone() const {
        std::lock_guard lock(mutex_);
        return done_;
    }
    // Hands the waiter over unless the job is already done; then gives it back.
    bool addWaiter(WaiterRef& waiter) {
        std::lock_guard lock(mutex_);
        if (done_) return false;
        waiters_.push_back(std::move(waiter));
        return true;
    }
    void removeWaiter(Waiter* waiter) {
        WaiterRef removed;
        std::lock_guard lock(mutex_);
        auto found = std::find_if(waiters_.begin(), waiters_.end(),
                                  [&](const WaiterRef& ref) { return ref.get() == waiter; });
        if (found == waiters_.end()) return;
        removed = std::move(*found);
        waiters_.erase(found);
    }
    // Valid once done: the result is never written again.
    const Stored& result() const {
        if (error_) std::rethrow_exception(error_);
        return *value_;
    }
    std::exception_ptr error() const {
        std::lock_guard lock(mutex_);
        return error_;
    }

private:
    mutable std::mutex mutex_;
    bool done_ = false;
    std::optional<Stored> value_;
    std::exception_ptr error_;
    std::vector<WaiterRef> waiters_;
};

struct RootPromise;

struct RootCoroutine {
    using promise_type = RootPromise;
    std::coroutine_handle<RootPromise> handle;
};

struct RootPromise : PromiseBase {
    RootCoroutine get_return_object() noexcept {
        return {std::coroutine_handle<RootPromise>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
};

template <class T>
RootCoroutine runJob(Task<T> task, std::shared_ptr<JobState<T>> state) {
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            auto value = co_await std::move(task);
            state->complete(std::move(value));
            co_return;
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error)
        state->fail(std::move(error));
    else if constexpr (std::is_void_v<T>)
        state->complete(std::monostate{});
}

}  // namespace detail

template <class T>
class JoinHandle {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::JobState<T>> state) : state_(std::move(state)) {}

    bool isValid() const { return state_ != nullptr; }
    bool isDone() const { return state_ && state_->isDone(); }
    // Asks the job to stop; it notices at its next await or cancellation check.
    void cancel() const {
        if (state_) state_->stopSource.request_stop();
    }
    bool isCancellationRequested() const { return state_ && state_->stopSource.stop_requested(); }

    // For code outside coroutines (tests, the GUI): the finished job's result, or its
    // exception rethrown. Calling it before the job is done is a logic error.
    decltype(auto) result() const {
        if (!isDone()) throw std::logic_error("JoinHandle::result() before the job finished");
        if constexpr (std::is_void_v<T>)
            state_->result();
        else
            return static_cast<const T&>(state_->result());
    }
    std::exception_ptr error() const { return isDone() ? state_->error() : nullptr; }

    struct Awaiter {
        std::shared_ptr<detail::JobState<T>> state;
        std::shared_ptr<detail::Waiter> waiter;
        bool ignoresCancellation = false;
        bool cancelledBeforeWaiting = false;

        bool await_ready() const { return state->isDone(); }
        template <detail::RuntimePromise P>
        bool await_suspend(std::coroutine_handle<P> handle) {
            const std::stop_token token =
                ignoresCancellation ? std::stop_token() : handle.promise().context.stopToken;
            if (token.stop_requested()) {
                cancelledBeforeWaiting = true;
                return false;
            }
            auto created = std::make_shared<detail::Waiter>(detail::resumptionOf(handle));
            waiter = created;
            std::weak_ptr<detail::JobState<T>> weak = state;
            detail::WaiterRef ref(created);
            if (!state->addWaiter(ref)) return false;
            // From here the job may already have resumed this coroutine elsewhere and ended
            // this awaiter: only locals are used.
            created->cancelOnStop(token, [weak, raw = created.get()] {
                if (auto alive = weak.lock()) alive->removeWaiter(raw);
            });
            return true;
        }
        T await_resume() {
            if (cancelledBeforeWaiting || (waiter && waiter->wasCancelled())) throw CancellationError();
            if constexpr (std::is_void_v<T>)
                state->result();
            else
                return state->result();
        }
    };

    Awaiter operator co_await() const { return Awaiter{state_, nullptr}; }

    // `co_await handle.uncancellable()` waits for the job's end even when the awaiter is
    // asked to stop meanwhile: for an awaiter that must take the job's result in either case
    // (and may check for cancellation itself afterwards).
    Awaiter uncancellable() const { return Awaiter{state_, nullptr, true}; }

    // Whether two handles share one job.
    friend bool operator==(const JoinHandle& a, const JoinHandle& b) { return a.state_ == b.state_; }

private:
    std::shared_ptr<detail::JobState<T>> state_;
};

// Starts `task` as a job of its own on `executor`; the first step runs from the executor's
// queue, never inside this call.
template <class T>
JoinHandle<T> spawn(Executor& executor, Task<T> task) {
    auto state = std::make_shared<detail::JobState<T>>();
    auto root = detail::runJob<T>(std::move(task), state).handle;
    auto frame = std::make_shared<detail::JobFrame>(root, [weak = std::weak_ptr(state)] {
        if (auto alive = weak.lock()) alive->abandon();
    });
    detail::TaskContext& context = root.promise().context;
    context.executor = &executor;
    context.stopToken = state->stopSource.get_token();
    context.job = frame.get();
    detail::Resumption{std::move(frame), root, &executor}.post();
    return JoinHandle<T>(std::move(state));
}

}  // namespace murmurline

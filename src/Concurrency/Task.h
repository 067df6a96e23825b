#pragma once

#include "Concurrency/Cancellation.h"
#include "Concurrency/ResumeOn.h"
#include "Concurrency/Suspension.h"

#include <atomic>
#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace murmurline {

// A lazy coroutine yielding a T (or failing with an exception).
//
// Contract: nothing runs until the task is awaited (or spawned, see JoinHandle.h). `co_await
// task` starts it on the awaiter's executor with the awaiter's stop token, and when it
// finishes the awaiter continues on its own executor, whichever executor the task ended on;
// the task's exception is rethrown there. A task is awaited at most once. Every task runs
// inside some spawned job; its frame lives until the `Task` object is destroyed.
template <class T = void>
class Task;

namespace detail {

template <class T>
struct TaskPromise;

struct TaskPromiseCommon : PromiseBase {
    std::coroutine_handle<> continuation;
    Executor* continuationExecutor = nullptr;
    std::exception_ptr error;
    // Settles who continues the awaiter: the first of the awaiter (done starting the task)
    // and the task (done running) to set it leaves the continuing to the other. A task that
    // finishes before it ever suspends thus returns to its awaiter without a resumption, and
    // a loop over such tasks does not grow the stack.
    std::atomic<bool> handoff{false};

    std::suspend_always initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> handle) noexcept {
            TaskPromiseCommon& promise = handle.promise();
            if (!promise.continuation) return std::noop_coroutine();
            // Still inside the awaiter's start: it goes on by itself.
            if (!promise.handoff.exchange(true, std::memory_order_acq_rel)) return std::noop_coroutine();
            if (promise.context.executor == promise.continuationExecutor) return promise.continuation;
            // The task moved to another executor: the awaiter goes back to its own. Nothing
            // of this frame may be touched after the post, since the awaiter may destroy it.
            Resumption back{promise.context.job->shared_from_this(), promise.continuation,
                            promise.continuationExecutor};
            std::move(back).post();
            return std::noop_coroutine();
        }
        void await_resume() const noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct TaskPromise : TaskPromiseCommon {
    std::optional<T> value;

    Task<T> get_return_object() noexcept;
    template <class U>
        requires std::is_convertible_v<U&&, T>
    void return_value(U&& result) {
        value.emplace(std::forward<U>(result));
    }
    T take() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct TaskPromise<void> : TaskPromiseCommon {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void take() {
        if (error) std::rethrow_exception(error);
    }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::TaskPromise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    explicit Task(Handle handle) : handle_(handle) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (handle_) handle_.destroy();
    }

    bool isValid() const { return static_cast<bool>(handle_); }

    struct Awaiter {
        Handle handle;

        bool await_ready() const noexcept { return false; }
        template <detail::RuntimePromise P>
        bool await_suspend(std::coroutine_handle<P> awaiter) noexcept {
            promise_type& promise = handle.promise();
            promise.context = awaiter.promise().context;
            promise.continuation = awaiter;
            promise.continuationExecutor = awaiter.promise().context.executor;
            handle.resume();
            // False: the task finished already and the awaiter continues without suspending.
            // True: the task will continue the awaiter when it finishes (maybe already has,
            // elsewhere), so nothing of either frame is touched after this.
            return !promise.handoff.exchange(true, std::memory_order_acq_rel);
        }
        T await_resume() { return handle.promise().take(); }
    };

    Awaiter operator co_await() & noexcept { return Awaiter{handle_}; }
    Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }

    // For the spawning machinery: the frame leaves the task's ownership.
    Handle release() noexcept { return std::exchange(handle_, {}); }

private:
    Handle handle_;
};

namespace detail {

template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}

inline Task<void> TaskPromise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

}  // namespace detail

}  // namespace murmurline

#pragma once

// The machinery under `Task`, `spawn` and every awaitable of the runtime. Nothing outside
// src/Concurrency/ uses these names.
//
// Ownership: a spawned job's root coroutine frame is owned by a `JobFrame`, and every
// pending resumption of any coroutine of that job holds the `JobFrame`. A job is therefore
// kept alive exactly as long as something can still resume it: when the last resumption is
// dropped unused (its executor, channel or clock went away), the whole chain of frames is
// destroyed, once, and its awaiters are released the same way.
//
// A `Waiter` is one suspension that may end in three ways, of which exactly one happens:
// resumed, resumed with cancellation, or abandoned (never resumed). Whoever claims it first
// decides.

#include "Concurrency/Executor.h"

#include <atomic>
#include <cassert>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

namespace murmurline::detail {

class JobFrame;

// Where a coroutine runs and what stops it; copied from awaiter to awaited child.
struct TaskContext {
    Executor* executor = nullptr;
    std::stop_token stopToken;
    JobFrame* job = nullptr;
};

struct PromiseBase {
    TaskContext context;
};

template <class P>
concept RuntimePromise = std::is_base_of_v<PromiseBase, P>;

class JobFrame : public std::enable_shared_from_this<JobFrame> {
public:
    JobFrame(std::coroutine_handle<> root, std::function<void()> onAbandoned)
        : root_(root), onAbandoned_(std::move(onAbandoned)) {}
    JobFrame(const JobFrame&) = delete;
    JobFrame& operator=(const JobFrame&) = delete;
    // Runs when nothing can resume the job any more: after it completed, or when it was left
    // suspended for good. The callback tells the job's awaiters in the second case.
    ~JobFrame() {
        root_.destroy();
        if (onAbandoned_) onAbandoned_();
    }

private:
    std::coroutine_handle<> root_;
    std::function<void()> onAbandoned_;
};

// A coroutine to continue on an executor, keeping its job alive until then.
struct Resumption {
    std::shared_ptr<JobFrame> job;
    std::coroutine_handle<> handle;
    Executor* executor = nullptr;

    void post() && {
        assert(executor && handle);
        Executor* target = executor;
        target->post([job = std::move(job), handle = handle] { handle.resume(); });
    }
};

template <RuntimePromise P>
Resumption resumptionOf(std::coroutine_handle<P> handle) {
    const TaskContext& context = handle.promise().context;
    assert(context.job && context.executor && "a task runs only inside a spawned job");
    return Resumption{context.job->shared_from_this(), handle, context.executor};
}

template <RuntimePromise P>
Resumption resumptionOn(std::coroutine_handle<P> handle, Executor& executor) {
    Resumption resumption = resumptionOf(handle);
    resumption.executor = &executor;
    return resumption;
}

class Waiter {
public:
    explicit Waiter(Resumption resumption) : resumption_(std::move(resumption)) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Resumes normally. False when someone else claimed the waiter first.
    bool resume() { return finish(false); }
    // Resumes so that the awaiter throws `CancellationError`.
    bool cancel() { return finish(true); }
    // Gives up the resumption without resuming, which may release the waiting job.
    void abandon() {
        if (claimed_.exchange(true, std::memory_order_acq_rel)) return;
        Resumption dropped = std::move(resumption_);
    }
    // Read by the resumed coroutine only.
    bool wasCancelled() const { return cancelled_; }

    // Arranges for a stop request on `token` to claim the waiter: `unregister` then removes
    // it from whatever holds it, and the coroutine resumes with cancellation. Call after the
    // waiter was handed to its source.
    void cancelOnStop(const std::stop_token& token, std::function<void()> unregister) {
        if (!token.stop_possible()) return;
        unregister_ = std::move(unregister);
        stopCallback_.emplace(token, StopHandler{this});
    }

private:
    struct StopHandler {
        Waiter* waiter;
        void operator()() const noexcept { waiter->finish(true); }
    };

    bool finish(bool cancelled) {
        if (claimed_.exchange(true, std::memory_order_acq_rel)) return false;
        cancelled_ = cancelled;
        Resumption resumption = std::move(resumption_);
        if (cancelled && unregister_) unregister_();
        std::move(resumption).post();
        return true;
    }

    std::atomic<bool> claimed_{false};
    bool cancelled_ = false;
    Resumption resumption_;
    std::function<void()> unregister_;
    std::optional<std::stop_callback<StopHandler>> stopCallback_;
};

// A source's hold on a waiter. Dropping it unclaimed abandons the waiter, so a source that
// goes away never leaves a coroutine suspended for good. Destroy it outside the source's lock.
class WaiterRef {
public:
    WaiterRef() = default;
    explicit WaiterRef(std::shared_ptr<Waiter> waiter) : waiter_(std::move(waiter)) {}
    WaiterRef(WaiterRef&&) noexcept = default;
    WaiterRef& operator=(WaiterRef&& other) noexcept {
        if (this != &other) {
            release();
            waiter_ = std::move(other.waiter_);
        }
        return *this;
    }
    ~WaiterRef() { release(); }

    Waiter* get() const { return waiter_.get(); }
    Waiter* operator->() const { return waiter_.get(); }
    explicit operator bool() const { return waiter_ != nullptr; }

private:
    void release() {
        if (waiter_) waiter_->abandon();
        waiter_.reset();
    }

    std::shared_ptr<Waiter> waiter_;
};

}  // namespace murmurline::detail

#pragma once

#include "Concurrency/Executor.h"
#include "Concurrency/Strand.h"
#include "Concurrency/Suspension.h"

#include <coroutine>

namespace murmurline {

// `co_await resumeOn(executor)` moves the rest of the coroutine onto `executor`; it always
// goes through the executor's queue, so it also lets the executor's other jobs run first.
// The coroutine's awaiter still continues on its own executor when the coroutine ends.
class ExecutorSwitch {
public:
    explicit ExecutorSwitch(Executor& target) : target_(&target) {}

    bool await_ready() const noexcept { return false; }
    template <detail::RuntimePromise P>
    void await_suspend(std::coroutine_handle<P> handle) {
        handle.promise().context.executor = target_;
        detail::resumptionOf(handle).post();
    }
    void await_resume() const noexcept {}

private:
    Executor* target_;
};

[[nodiscard]] inline ExecutorSwitch resumeOn(Executor& executor) { return ExecutorSwitch(executor); }

// The first await of every operation of a service: the operation runs on the service's
// strand from here on, and gives it up at each later await.
[[nodiscard]] inline ExecutorSwitch onStrand(Strand& strand) { return ExecutorSwitch(strand); }

}  // namespace murmurline

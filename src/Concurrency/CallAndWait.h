#pragma once

#include "Concurrency/Executor.h"

#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace murmurline {

// Runs `function` on `executor` and blocks the calling thread until it returned, giving back
// its result or rethrowing its exception. For a service thread that needs an answer only the
// main thread can give (the spell checker); the main thread itself never waits this way on
// a service. Called on the executor's own thread, it runs the function in place instead of
// waiting for itself. Hold no lock while calling it. If the executor is destroyed before
// running the function, this throws `std::future_error` (broken promise).
template <class Function>
auto callAndWait(Executor& executor, Function function) -> std::invoke_result_t<Function&> {
    using Result = std::invoke_result_t<Function&>;
    if (executor.runsInCurrentThread()) return function();
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(function));
    std::future<Result> answer = task->get_future();
    // The posted job holds the only reference, so an executor that drops the job unrun
    // destroys the task and breaks the promise instead of leaving this caller waiting.
    executor.post([task = std::move(task)] { (*task)(); });
    return answer.get();
}

}  // namespace murmurline

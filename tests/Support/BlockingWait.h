#pragma once

#include "Concurrency/Executor.h"
#include "Concurrency/JoinHandle.h"
#include "Concurrency/Task.h"

#include <future>
#include <type_traits>
#include <utility>

namespace murmurline {

// For tests on real threads: runs `task` as a job on `executor` and blocks the calling
// thread until it ended, returning its result or rethrowing its error.
template <class T>
T blockingWait(Executor& executor, Task<T> task) {
    std::promise<T> promise;
    std::future<T> future = promise.get_future();
    auto relay = [](Task<T> task, std::promise<T>* promise) -> Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                promise->set_value();
            } else {
                promise->set_value(co_await std::move(task));
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    };
    spawn(executor, relay(std::move(task), &promise));
    return future.get();
}

}  // namespace murmurline

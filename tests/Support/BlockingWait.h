#pragma once

#include "Concurrency/Executor.h"
#include "Concurrency/JoinHandle.h"
#include "Concurrency/Task.h"

#include <chrono>
#include <future>
#include <thread>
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

// How long `eventually` looks, and how long it pauses between looks when nothing else ran.
struct Patience {
    // Long enough for a loaded machine; short enough to end a hung test well before ctest
    // gives up on it.
    std::chrono::milliseconds limit = std::chrono::seconds(10);
    std::chrono::milliseconds pause = std::chrono::milliseconds(10);
};

// For tests on real threads, processes and servers: checks `condition` until it holds (true)
// or `patience.limit` passed (false), checking once more after the last turn. Between checks
// `turn` runs what must run for the condition to change (a loop's pending jobs, Qt's events);
// when it returns whether it did anything and did nothing, the thread pauses. On the manual
// loops and clock nothing happens by waiting: run them instead.
template <class Condition, class Turn>
bool eventually(Condition condition, Turn turn, Patience patience = {}) {
    const auto giveUp = std::chrono::steady_clock::now() + patience.limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= giveUp) return false;
        if constexpr (std::is_void_v<decltype(turn())>) {
            turn();
        } else {
            if (!turn()) std::this_thread::sleep_for(patience.pause);
        }
    }
}

template <class Condition>
bool eventually(Condition condition, Patience patience = {}) {
    return eventually(
        std::move(condition), [] { return false; }, patience);
}

}  // namespace murmurline

#pragma once

#include "Concurrency/JoinHandle.h"
#include "Concurrency/ManualClock.h"
#include "Concurrency/ManualExecutor.h"
#include "Concurrency/Task.h"

#include <gtest/gtest.h>

#include <utility>

namespace murmurline {

// The whole system on one thread: a hand-driven main loop and a hand-driven clock. Declare
// it before anything that schedules on it, so that it outlives them.
struct ManualRuntime {
    ManualExecutor mainLoop;
    ManualClock clock;

    std::size_t runUntilIdle() { return mainLoop.runUntilIdle(); }

    // Moves time forward by `duration`, stopping at every alarm on the way so that the work
    // it hands to the main loop runs at its own instant, as it would in real time.
    void advance(Duration duration) {
        const Timestamp target = clock.now() + duration;
        runUntilIdle();
        while (auto due = clock.nextDue()) {
            if (*due > target) break;
            clock.advanceTo(*due);
            runUntilIdle();
        }
        clock.advanceTo(target);
        runUntilIdle();
    }

    template <class T>
    JoinHandle<T> start(Task<T> task) {
        return spawn(mainLoop, std::move(task));
    }

    // Runs `task` on the main loop until nothing is left to do; it must have finished then.
    template <class T>
    decltype(auto) run(Task<T> task) {
        auto handle = start(std::move(task));
        runUntilIdle();
        if (!handle.isDone()) ADD_FAILURE() << "the task is still waiting after the loop went idle";
        if constexpr (std::is_void_v<T>)
            handle.result();
        else
            return T(handle.result());
    }
};

}  // namespace murmurline
